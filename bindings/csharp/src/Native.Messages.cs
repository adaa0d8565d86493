// The raw declarations of liborrim_messages (include/orrim_messages.h).
// The header's orrim_messages_default_config macro calls the sized
// function with the size of the caller's record: MessagesConfig.CreateDefault
// does the same with sizeof(MessagesConfig).

using System;
using System.Runtime.InteropServices;

namespace Orrim
{
    public static unsafe partial class Native
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void MessagesReceiveFunction(IntPtr context, int channel, ulong id, byte* data, int bytes);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void MessagesAckedFunction(IntPtr context, int channel, ulong id);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_default_config_sized", CallingConvention = CallingConvention.Cdecl)]
        public static extern int MessagesDefaultConfigSized(MessagesConfig* config, ulong structBytes);

        /// <summary>The entry point of programs built against 1.0.0 headers;
        /// call MessagesDefaultConfigSized instead.</summary>
        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_default_config", CallingConvention = CallingConvention.Cdecl)]
        public static extern void MessagesDefaultConfig(MessagesConfig* config);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_create", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr MessagesCreate(EndpointConfig* endpointConfig, MessagesConfig* config, double time);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_destroy", CallingConvention = CallingConvention.Cdecl)]
        public static extern void MessagesDestroy(IntPtr messages);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_send", CallingConvention = CallingConvention.Cdecl)]
        public static extern int MessagesSend(IntPtr messages, int channel, byte* data, int bytes, ulong* id);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_receive_packet", CallingConvention = CallingConvention.Cdecl)]
        public static extern int MessagesReceivePacket(IntPtr messages, byte* data, int bytes, double time);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_update", CallingConvention = CallingConvention.Cdecl)]
        public static extern void MessagesUpdate(IntPtr messages, double time);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_flush", CallingConvention = CallingConvention.Cdecl)]
        public static extern void MessagesFlush(IntPtr messages, double time);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_link_lost", CallingConvention = CallingConvention.Cdecl)]
        public static extern int MessagesLinkLost(IntPtr messages);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_endpoint", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr MessagesEndpoint(IntPtr messages);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_channel_counters", CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong* MessagesChannelCounters(IntPtr messages, int channel);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_counters", CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong* MessagesCounters(IntPtr messages);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_channel_queue_depth", CallingConvention = CallingConvention.Cdecl)]
        public static extern int MessagesChannelQueueDepth(IntPtr messages, int channel);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_channel_queue_bytes", CallingConvention = CallingConvention.Cdecl)]
        public static extern int MessagesChannelQueueBytes(IntPtr messages, int channel);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_channel_oldest_age", CallingConvention = CallingConvention.Cdecl)]
        public static extern double MessagesChannelOldestAge(IntPtr messages, int channel);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_channel_held", CallingConvention = CallingConvention.Cdecl)]
        public static extern int MessagesChannelHeld(IntPtr messages, int channel);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_get_stats", CallingConvention = CallingConvention.Cdecl)]
        public static extern void MessagesGetStats(IntPtr messages, MessagesStats* stats);

        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_channel_max_message_bytes", CallingConvention = CallingConvention.Cdecl)]
        public static extern int MessagesChannelMaxMessageBytes(IntPtr messages, int channel);

        /// <returns>A static NUL-terminated string; never free it.</returns>
        [DllImport(MessagesLibrary, EntryPoint = "orrim_messages_error_name", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr MessagesErrorName(int result);
    }
}
