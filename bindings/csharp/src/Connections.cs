// Connections over a datagram socket the program owns: a Server for many
// clients, a Client for one server (orrim_connections_t). Each holds a
// Connection per peer (Connection.cs).

using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Orrim
{
    /// <summary>Sends one datagram to <paramref name="address"/> (opaque
    /// bytes, as the program gave them). Both are valid only during the
    /// call.</summary>
    public delegate void DatagramTransmitHandler(ReadOnlySpan<byte> address, ReadOnlySpan<byte> datagram);

    /// <summary>A connection was made.</summary>
    public delegate void ConnectionHandler(Connection connection);

    /// <summary>A connection ended, or a client's attempt failed. The
    /// connection may be queried during the call, not after (nor after a
    /// Client.Connect from the call, which returns a new Connection).</summary>
    public delegate void DisconnectionHandler(Connection connection, DisconnectReason reason);

    /// <summary>One message delivered on a connection; the bytes are valid
    /// only during the call.</summary>
    public delegate void ConnectionMessageHandler(Connection connection, int channel, ulong id,
                                                  ReadOnlySpan<byte> data);

    /// <summary>A message sent on the connection was acknowledged.</summary>
    public delegate void ConnectionAckedHandler(Connection connection, int channel, ulong id);

    /// <summary>A server's decision whether to admit the client at
    /// <paramref name="address"/>, whose handshake proved it receives there.</summary>
    public delegate bool AcceptHandler(ReadOnlySpan<byte> address);

    /// <summary>Fills <paramref name="buffer"/> with bytes nobody else can
    /// predict; false on failure.</summary>
    public delegate bool RandomHandler(Span<byte> buffer);

    /// <summary>
    /// What a <see cref="Server"/> and a <see cref="Client"/> share. Each tick:
    /// <see cref="Update"/>, <see cref="Receive"/> for every datagram with its
    /// source address, the program's sends, then <see cref="Flush"/>. The
    /// events fire inside Receive, Update, Client.Connect and Connection.Close;
    /// from inside them the program may send on and close any connection,
    /// connect, query and Dispose (the object is then destroyed when the
    /// outermost call returns, and only the transmit handler runs after
    /// Dispose: a destroy sends each connected peer its disconnects). An
    /// exception a handler throws is rethrown by the method that called into
    /// the library.
    /// </summary>
    public abstract unsafe class ConnectionHost : IDisposable
    {
        /// <summary>ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES.</summary>
        public const int MaxAddressBytes = 128;
        /// <summary>ORRIM_CONNECTIONS_PROTOCOL_VERSION.</summary>
        public const int ProtocolVersion = 1;
        /// <summary>ORRIM_CONNECTIONS_REQUEST_BYTES.</summary>
        public const int RequestBytes = 80;
        /// <summary>ORRIM_CONNECTIONS_SESSION_HEADER_BYTES.</summary>
        public const int SessionHeaderBytes = 9;
        /// <summary>ORRIM_CONNECTIONS_MAX_CLIENTS.</summary>
        public const int MaxClients = 65536;
        /// <summary>ORRIM_CONNECTIONS_COUNTER_COUNT.</summary>
        public const int CounterCount = 16;

        private static readonly Native.ConnectionsTransmitFunction transmitFunction = OnTransmit;
        private static readonly Native.ConnectionsConnectedFunction connectedFunction = OnConnected;
        private static readonly Native.ConnectionsDisconnectedFunction disconnectedFunction = OnDisconnected;
        private static readonly Native.ConnectionsReceiveFunction receiveFunction = OnReceive;
        private static readonly Native.ConnectionsAckedFunction ackedFunction = OnAcked;
        private static readonly Native.ConnectionsAcceptFunction acceptFunction = OnAccept;
        private static readonly Native.ConnectionsRandomFunction randomFunction = OnRandom;
        private static readonly IntPtr transmitPointer = Marshal.GetFunctionPointerForDelegate(transmitFunction);
        private static readonly IntPtr connectedPointer = Marshal.GetFunctionPointerForDelegate(connectedFunction);
        private static readonly IntPtr disconnectedPointer = Marshal.GetFunctionPointerForDelegate(disconnectedFunction);
        private static readonly IntPtr receivePointer = Marshal.GetFunctionPointerForDelegate(receiveFunction);
        private static readonly IntPtr ackedPointer = Marshal.GetFunctionPointerForDelegate(ackedFunction);
        private static readonly IntPtr acceptPointer = Marshal.GetFunctionPointerForDelegate(acceptFunction);
        private static readonly IntPtr randomPointer = Marshal.GetFunctionPointerForDelegate(randomFunction);

        private readonly OwnedHandle handle;
        private readonly DatagramTransmitHandler transmit;
        private readonly RandomHandler random;
        private readonly Dictionary<IntPtr, Connection> connections = new Dictionary<IntPtr, Connection>();
        private readonly List<Connection> ending = new List<Connection>(); // in their Disconnected event

        internal ConnectionHost(bool server, ConnectionsConfig config, double time, DatagramTransmitHandler transmit,
                                EndpointConfig? endpointConfig, MessagesConfig? messagesConfig, RandomHandler random)
        {
            if (transmit == null)
            {
                throw new ArgumentNullException(nameof(transmit));
            }
            this.transmit = transmit;
            this.random = random;
            handle = new OwnedHandle(this, Native.ConnectionsDestroy);
            config.Context = handle.Context;
            config.TransmitFunction = transmitPointer;
            config.ConnectedFunction = connectedPointer;
            config.DisconnectedFunction = disconnectedPointer;
            config.ReceiveFunction = receivePointer;
            config.AckedFunction = ackedPointer;
            config.AcceptFunction = server ? acceptPointer : IntPtr.Zero;
            config.RandomFunction = random != null ? randomPointer : IntPtr.Zero;
            config.RandomContext = random != null ? handle.Context : IntPtr.Zero;
            EndpointConfig endpoint = endpointConfig.GetValueOrDefault();
            MessagesConfig messages = messagesConfig.GetValueOrDefault();
            EndpointConfig* endpointPointer = endpointConfig.HasValue ? &endpoint : null;
            MessagesConfig* messagesPointer = messagesConfig.HasValue ? &messages : null;
            Library.ClearLastError();
            IntPtr created = server
                ? Native.ConnectionsCreateServer(endpointPointer, messagesPointer, &config, time)
                : Native.ConnectionsCreateClient(endpointPointer, messagesPointer, &config, time);
            handle.Attach(created, server ? "orrim_connections_create_server" : "orrim_connections_create_client");
        }

        /// <summary>A connection was made: on a server when a client's
        /// handshake completed, on a client when the server accepted it.</summary>
        public event ConnectionHandler Connected;

        /// <summary>A connection ended (exactly once per connection), or a
        /// client's attempt failed; the Connection is closed after it.</summary>
        public event DisconnectionHandler Disconnected;

        public event ConnectionMessageHandler MessageReceived;

        public event ConnectionAckedHandler MessageAcked;

        public bool IsDisposed => handle.Ended;

        /// <summary>Connections held (connected ones, and a client's attempt).</summary>
        public int Count => handle.Call(host => Native.ConnectionsCount(host));

        public ulong this[ConnectionsCounter counter]
        {
            get
            {
                if ((uint)counter >= CounterCount)
                {
                    throw new ArgumentOutOfRangeException(nameof(counter));
                }
                return handle.Call((int)counter, (host, index) => Native.ConnectionsCounters(host)[index]);
            }
        }

        /// <summary>"closed", "timed out", ...</summary>
        public static string ReasonName(DisconnectReason reason)
        {
            return Marshal.PtrToStringAnsi(Native.ConnectionsReasonName((int)reason));
        }

        /// <summary>A copy of the counters, indexed by
        /// <see cref="ConnectionsCounter"/>.</summary>
        public ulong[] GetCounters() =>
            handle.Call(host => EndpointStatistics.Copy(Native.ConnectionsCounters(host), CounterCount));

        /// <summary>The start of a tick: timers and timeouts.</summary>
        public void Update(double time) => handle.Call(time, (host, now) => Native.ConnectionsUpdate(host, now));

        /// <summary>Takes one datagram that arrived from
        /// <paramref name="address"/> at <paramref name="time"/> (s); false when
        /// it was dropped (and counted).</summary>
        public bool Receive(ReadOnlySpan<byte> address, ReadOnlySpan<byte> datagram, double time)
        {
            int taken;
            using (var call = handle.Enter())
            {
                fixed (byte* from = &MemoryMarshal.GetReference(address))
                fixed (byte* data = &MemoryMarshal.GetReference(datagram))
                {
                    taken = Native.ConnectionsReceive(call.Pointer, from, address.Length, data, datagram.Length, time);
                }
            }
            return taken != 0;
        }

        /// <summary>The end of a tick: sends what is due, keepalives and
        /// handshake retries.</summary>
        public void Flush(double time) => handle.Call(time, (host, now) => Native.ConnectionsFlush(host, now));

        /// <summary>The connection with that index, or null.</summary>
        public Connection Get(int index) => Wrap(handle.Call(index, (host, slot) => Native.ConnectionsGet(host, slot)));

        /// <summary>The connection of that address, or null.</summary>
        public Connection Find(ReadOnlySpan<byte> address)
        {
            using (var call = handle.Enter())
            {
                fixed (byte* from = &MemoryMarshal.GetReference(address))
                {
                    return Wrap(Native.ConnectionsFind(call.Pointer, from, address.Length));
                }
            }
        }

        /// <summary>Destroys the object, once: each connected peer is sent its
        /// disconnects, every connection is closed without an event.</summary>
        public void Dispose()
        {
            if (handle.Ended)
            {
                return;
            }
            handle.End();
            foreach (Connection connection in connections.Values)
            {
                connection.End();
            }
            connections.Clear();
        }

        internal NativeCall Enter() => handle.Enter();

        internal OwnedHandle Handle => handle;

        /// <summary>The Connection of a native connection, made on first
        /// sight; null for null.</summary>
        internal Connection Wrap(IntPtr pointer)
        {
            if (pointer == IntPtr.Zero)
            {
                return null;
            }
            Connection connection;
            if (!connections.TryGetValue(pointer, out connection))
            {
                // A connection in its Disconnected event whose record a new
                // one took is over: its queries and Close would reach the new one.
                foreach (Connection old in ending)
                {
                    if (old.Is(pointer))
                    {
                        old.End();
                    }
                }
                connection = new Connection(this, pointer);
                connections.Add(pointer, connection);
            }
            return connection;
        }

        internal IEnumerable<Connection> OpenConnections => connections.Values;

        internal virtual bool Admit(ReadOnlySpan<byte> address)
        {
            return true;
        }

        [MonoPInvokeCallback(typeof(Native.ConnectionsTransmitFunction))]
        private static void OnTransmit(IntPtr context, byte* address, int addressBytes, byte* data, int bytes)
        {
            try
            {
                // Also after Dispose: a destroy sends the disconnects.
                OwnedHandle.Owner<ConnectionHost>(context)?.transmit(new ReadOnlySpan<byte>(address, addressBytes),
                                                                     new ReadOnlySpan<byte>(data, bytes));
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
            }
        }

        [MonoPInvokeCallback(typeof(Native.ConnectionsConnectedFunction))]
        private static void OnConnected(IntPtr context, IntPtr connection)
        {
            try
            {
                ConnectionHost self = OwnedHandle.Live<ConnectionHost>(context);
                if (self != null)
                {
                    self.Connected?.Invoke(self.Wrap(connection));
                }
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
            }
        }

        [MonoPInvokeCallback(typeof(Native.ConnectionsDisconnectedFunction))]
        private static void OnDisconnected(IntPtr context, IntPtr connection, int reason)
        {
            try
            {
                ConnectionHost self = OwnedHandle.Live<ConnectionHost>(context);
                if (self == null)
                {
                    return;
                }
                // Out of the table before the event, as the library takes it
                // out of its indexes: a Connect from the event takes the
                // client's one record again, and gets a Connection of its own.
                Connection ended = self.Wrap(connection);
                self.connections.Remove(connection);
                self.ending.Add(ended);
                try
                {
                    self.Disconnected?.Invoke(ended, (DisconnectReason)reason);
                }
                finally
                {
                    self.ending.Remove(ended);
                    ended.End();
                }
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
            }
        }

        [MonoPInvokeCallback(typeof(Native.ConnectionsReceiveFunction))]
        private static void OnReceive(IntPtr context, IntPtr connection, int channel, ulong id, byte* data, int bytes)
        {
            try
            {
                ConnectionHost self = OwnedHandle.Live<ConnectionHost>(context);
                if (self != null)
                {
                    self.MessageReceived?.Invoke(self.Wrap(connection), channel, id, new ReadOnlySpan<byte>(data, bytes));
                }
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
            }
        }

        [MonoPInvokeCallback(typeof(Native.ConnectionsAckedFunction))]
        private static void OnAcked(IntPtr context, IntPtr connection, int channel, ulong id)
        {
            try
            {
                ConnectionHost self = OwnedHandle.Live<ConnectionHost>(context);
                if (self != null)
                {
                    self.MessageAcked?.Invoke(self.Wrap(connection), channel, id);
                }
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
            }
        }

        [MonoPInvokeCallback(typeof(Native.ConnectionsAcceptFunction))]
        private static int OnAccept(IntPtr context, byte* address, int addressBytes)
        {
            try
            {
                ConnectionHost self = OwnedHandle.Live<ConnectionHost>(context);
                return self != null && self.Admit(new ReadOnlySpan<byte>(address, addressBytes)) ? 1 : 0;
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
                return 0;
            }
        }

        [MonoPInvokeCallback(typeof(Native.ConnectionsRandomFunction))]
        private static int OnRandom(IntPtr context, byte* buffer, int bytes)
        {
            try
            {
                ConnectionHost self = OwnedHandle.Owner<ConnectionHost>(context);
                return self != null && self.random(new Span<byte>(buffer, bytes)) ? 1 : 0;
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
                return 0;
            }
        }
    }

    /// <summary>A server: one socket, up to max_clients connections.</summary>
    public sealed class Server : ConnectionHost
    {
        /// <summary>Creates a server at <paramref name="time"/> (s).
        /// <paramref name="endpointConfig"/> and <paramref name="messagesConfig"/>
        /// (null for the defaults) are the settings of every connection's
        /// message object.</summary>
        /// <param name="random">The source of keys and session ids; null for
        /// the system's.</param>
        /// <exception cref="OrrimException">The library refused a configuration.</exception>
        public Server(ConnectionsConfig config, double time, DatagramTransmitHandler transmit,
                      EndpointConfig? endpointConfig = null, MessagesConfig? messagesConfig = null,
                      RandomHandler random = null)
            : base(true, config, time, transmit, endpointConfig, messagesConfig, random)
        {
        }

        /// <summary>Decides whether a client whose handshake completed is
        /// admitted; null admits all.</summary>
        public AcceptHandler Accept { get; set; }

        internal override bool Admit(ReadOnlySpan<byte> address)
        {
            AcceptHandler accept = Accept;
            return accept == null || accept(address);
        }
    }

    /// <summary>A client: one connection, to one server.</summary>
    public sealed unsafe class Client : ConnectionHost
    {
        /// <summary>Creates a client at <paramref name="time"/> (s); see
        /// <see cref="Server"/> for the arguments (max_clients is not read).</summary>
        /// <exception cref="OrrimException">The library refused a configuration.</exception>
        public Client(ConnectionsConfig config, double time, DatagramTransmitHandler transmit,
                      EndpointConfig? endpointConfig = null, MessagesConfig? messagesConfig = null,
                      RandomHandler random = null)
            : base(false, config, time, transmit, endpointConfig, messagesConfig, random)
        {
        }

        /// <summary>The connection, connecting or connected, or null.</summary>
        public Connection Connection
        {
            get
            {
                foreach (Connection connection in OpenConnections)
                {
                    return connection;
                }
                return null;
            }
        }

        /// <summary>Starts a connection to the server at
        /// <paramref name="address"/>: the Connected or the Disconnected event
        /// follows. Messages may be sent on it at once; they go once it is
        /// accepted.</summary>
        /// <exception cref="OrrimException">Refused: a connection exists
        /// already, or the address is empty or too long.</exception>
        public Connection Connect(ReadOnlySpan<byte> address, double time)
        {
            IntPtr connection;
            using (var call = Enter())
            {
                Library.ClearLastError();
                fixed (byte* to = &MemoryMarshal.GetReference(address))
                {
                    connection = Native.ConnectionsConnect(call.Pointer, to, address.Length, time);
                }
            }
            if (connection == IntPtr.Zero)
            {
                throw Callbacks.Refused("orrim_connections_connect", Library.LastError);
            }
            return Wrap(connection);
        }
    }
}
