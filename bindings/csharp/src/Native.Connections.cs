// The raw declarations of liborrim_connections (include/orrim_connections.h).
// The header's orrim_connections_default_config macro calls the sized
// function with the size of the caller's record: ConnectionsConfig.CreateDefault
// does the same with sizeof(ConnectionsConfig).

using System;
using System.Runtime.InteropServices;

namespace Orrim
{
    public static unsafe partial class Native
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ConnectionsTransmitFunction(IntPtr context, byte* address, int addressBytes,
                                                         byte* data, int bytes);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ConnectionsConnectedFunction(IntPtr context, IntPtr connection);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ConnectionsDisconnectedFunction(IntPtr context, IntPtr connection, int reason);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ConnectionsReceiveFunction(IntPtr context, IntPtr connection, int channel, ulong id,
                                                        byte* data, int bytes);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ConnectionsAckedFunction(IntPtr context, IntPtr connection, int channel, ulong id);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int ConnectionsAcceptFunction(IntPtr context, byte* address, int addressBytes);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int ConnectionsRandomFunction(IntPtr randomContext, byte* buffer, int bytes);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_default_config_sized", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ConnectionsDefaultConfigSized(ConnectionsConfig* config, ulong structBytes);

        /// <summary>The entry point of programs built against 1.0.0 headers;
        /// call ConnectionsDefaultConfigSized instead.</summary>
        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_default_config", CallingConvention = CallingConvention.Cdecl)]
        public static extern void ConnectionsDefaultConfig(ConnectionsConfig* config);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_create_server", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr ConnectionsCreateServer(EndpointConfig* endpointConfig, MessagesConfig* messagesConfig,
                                                            ConnectionsConfig* config, double time);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_create_client", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr ConnectionsCreateClient(EndpointConfig* endpointConfig, MessagesConfig* messagesConfig,
                                                            ConnectionsConfig* config, double time);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_destroy", CallingConvention = CallingConvention.Cdecl)]
        public static extern void ConnectionsDestroy(IntPtr connections);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_connect", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr ConnectionsConnect(IntPtr connections, byte* address, int addressBytes, double time);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_receive", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ConnectionsReceive(IntPtr connections, byte* address, int addressBytes,
                                                    byte* data, int bytes, double time);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_update", CallingConvention = CallingConvention.Cdecl)]
        public static extern void ConnectionsUpdate(IntPtr connections, double time);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_flush", CallingConvention = CallingConvention.Cdecl)]
        public static extern void ConnectionsFlush(IntPtr connections, double time);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connection_close", CallingConvention = CallingConvention.Cdecl)]
        public static extern void ConnectionClose(IntPtr connection);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connection_send", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ConnectionSend(IntPtr connection, int channel, byte* data, int bytes, ulong* id);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connection_messages", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr ConnectionMessages(IntPtr connection);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connection_endpoint", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr ConnectionEndpoint(IntPtr connection);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connection_set_context", CallingConvention = CallingConvention.Cdecl)]
        public static extern void ConnectionSetContext(IntPtr connection, IntPtr context);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connection_context", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr ConnectionContext(IntPtr connection);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connection_address", CallingConvention = CallingConvention.Cdecl)]
        public static extern byte* ConnectionAddress(IntPtr connection, int* addressBytes);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connection_index", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ConnectionIndex(IntPtr connection);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connection_state", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ConnectionState(IntPtr connection);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connection_owner", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr ConnectionOwner(IntPtr connection);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_get", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr ConnectionsGet(IntPtr connections, int index);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_find", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr ConnectionsFind(IntPtr connections, byte* address, int addressBytes);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_count", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ConnectionsCount(IntPtr connections);

        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_counters", CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong* ConnectionsCounters(IntPtr connections);

        /// <returns>A static NUL-terminated string; never free it.</returns>
        [DllImport(ConnectionsLibrary, EntryPoint = "orrim_connections_reason_name", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr ConnectionsReasonName(int reason);
    }
}
