// Connections over a datagram socket the program owns: a Server for many
// clients, a Client for one server (orrim_connections_t), and the
// Connection each of them holds per peer (orrim_connection_t).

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
    /// connection may be queried during the call, not after.</summary>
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
        private bool disposed;

        internal ConnectionHost(bool server, ConnectionsConfig config, double time, DatagramTransmitHandler transmit,
                                EndpointConfig? endpointConfig, MessagesConfig? messagesConfig, RandomHandler random)
        {
            if (transmit == null)
            {
                throw new ArgumentNullException(nameof(transmit));
            }
            this.transmit = transmit;
            this.random = random;
            IntPtr context = Callbacks.Context(this);
            handle = new OwnedHandle(Native.ConnectionsDestroy, context);
            config.Context = context;
            config.TransmitFunction = transmitPointer;
            config.ConnectedFunction = connectedPointer;
            config.DisconnectedFunction = disconnectedPointer;
            config.ReceiveFunction = receivePointer;
            config.AckedFunction = ackedPointer;
            config.AcceptFunction = server ? acceptPointer : IntPtr.Zero;
            config.RandomFunction = random != null ? randomPointer : IntPtr.Zero;
            config.RandomContext = random != null ? context : IntPtr.Zero;
            EndpointConfig endpoint = endpointConfig.GetValueOrDefault();
            MessagesConfig messages = messagesConfig.GetValueOrDefault();
            EndpointConfig* endpointPointer = endpointConfig.HasValue ? &endpoint : null;
            MessagesConfig* messagesPointer = messagesConfig.HasValue ? &messages : null;
            IntPtr created = IntPtr.Zero;
            try
            {
                Library.ClearLastError();
                created = server
                    ? Native.ConnectionsCreateServer(endpointPointer, messagesPointer, &config, time)
                    : Native.ConnectionsCreateClient(endpointPointer, messagesPointer, &config, time);
            }
            finally
            {
                if (created == IntPtr.Zero)
                {
                    handle.Abandon();
                }
            }
            if (created == IntPtr.Zero)
            {
                Callbacks.ThrowPending(); // a log or random handler's exception
                throw Callbacks.Refused(server ? "orrim_connections_create_server" : "orrim_connections_create_client",
                                        Library.LastError);
            }
            handle.Attach(created);
        }

        /// <summary>A connection was made: on a server when a client's
        /// handshake completed, on a client when the server accepted it.</summary>
        public event ConnectionHandler Connected;

        /// <summary>A connection ended (exactly once per connection), or a
        /// client's attempt failed; the Connection is closed after it.</summary>
        public event DisconnectionHandler Disconnected;

        public event ConnectionMessageHandler MessageReceived;

        public event ConnectionAckedHandler MessageAcked;

        public bool IsDisposed => disposed;

        /// <summary>Connections held (connected ones, and a client's attempt).</summary>
        public int Count
        {
            get
            {
                using (var call = Enter())
                {
                    return Native.ConnectionsCount(call.Pointer);
                }
            }
        }

        public ulong this[ConnectionsCounter counter]
        {
            get
            {
                if ((uint)counter >= CounterCount)
                {
                    throw new ArgumentOutOfRangeException(nameof(counter));
                }
                using (var call = Enter())
                {
                    return Native.ConnectionsCounters(call.Pointer)[(int)counter];
                }
            }
        }

        /// <summary>"closed", "timed out", ...</summary>
        public static string ReasonName(DisconnectReason reason)
        {
            return Marshal.PtrToStringAnsi(Native.ConnectionsReasonName((int)reason));
        }

        /// <summary>A copy of the counters, indexed by
        /// <see cref="ConnectionsCounter"/>.</summary>
        public ulong[] GetCounters()
        {
            using (var call = Enter())
            {
                return EndpointStatistics.Copy(Native.ConnectionsCounters(call.Pointer), CounterCount);
            }
        }

        /// <summary>The start of a tick: timers and timeouts.</summary>
        public void Update(double time)
        {
            using (var call = Enter())
            {
                Native.ConnectionsUpdate(call.Pointer, time);
            }
            Callbacks.ThrowPending();
        }

        /// <summary>Takes one datagram that arrived from
        /// <paramref name="address"/> at <paramref name="time"/> (s); false when
        /// it was dropped (and counted).</summary>
        public bool Receive(ReadOnlySpan<byte> address, ReadOnlySpan<byte> datagram, double time)
        {
            int taken;
            using (var call = Enter())
            {
                fixed (byte* from = &MemoryMarshal.GetReference(address))
                fixed (byte* data = &MemoryMarshal.GetReference(datagram))
                {
                    taken = Native.ConnectionsReceive(call.Pointer, from, address.Length, data, datagram.Length, time);
                }
            }
            Callbacks.ThrowPending();
            return taken != 0;
        }

        /// <summary>The end of a tick: sends what is due, keepalives and
        /// handshake retries.</summary>
        public void Flush(double time)
        {
            using (var call = Enter())
            {
                Native.ConnectionsFlush(call.Pointer, time);
            }
            Callbacks.ThrowPending();
        }

        /// <summary>The connection with that index, or null.</summary>
        public Connection Get(int index)
        {
            using (var call = Enter())
            {
                return Wrap(Native.ConnectionsGet(call.Pointer, index));
            }
        }

        /// <summary>The connection of that address, or null.</summary>
        public Connection Find(ReadOnlySpan<byte> address)
        {
            using (var call = Enter())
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
            if (disposed)
            {
                return;
            }
            disposed = true;
            handle.Dispose();
            foreach (Connection connection in connections.Values)
            {
                connection.End();
            }
            connections.Clear();
        }

        internal NativeCall Enter()
        {
            if (disposed)
            {
                throw new ObjectDisposedException(GetType().Name);
            }
            return new NativeCall(handle, this);
        }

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
                connection = new Connection(this, pointer);
                connections.Add(pointer, connection);
            }
            return connection;
        }

        internal IEnumerable<Connection> OpenConnections => connections.Values;

        private static ConnectionHost Live(IntPtr context)
        {
            ConnectionHost self = Callbacks.Owner<ConnectionHost>(context);
            return self != null && !self.disposed ? self : null;
        }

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
                Callbacks.Owner<ConnectionHost>(context)?.transmit(new ReadOnlySpan<byte>(address, addressBytes),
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
                ConnectionHost self = Live(context);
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
            ConnectionHost self = Live(context);
            if (self == null)
            {
                return;
            }
            Connection ended = self.Wrap(connection);
            try
            {
                self.Disconnected?.Invoke(ended, (DisconnectReason)reason);
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
            }
            finally
            {
                self.connections.Remove(connection);
                ended.End();
            }
        }

        [MonoPInvokeCallback(typeof(Native.ConnectionsReceiveFunction))]
        private static void OnReceive(IntPtr context, IntPtr connection, int channel, ulong id, byte* data, int bytes)
        {
            try
            {
                ConnectionHost self = Live(context);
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
                ConnectionHost self = Live(context);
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
                ConnectionHost self = Live(context);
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
                ConnectionHost self = Callbacks.Owner<ConnectionHost>(context);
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
            Callbacks.ThrowPending();
            if (connection == IntPtr.Zero)
            {
                throw Callbacks.Refused("orrim_connections_connect", Library.LastError);
            }
            return Wrap(connection);
        }
    }

    /// <summary>One connection of a Server or a Client, from its Connected
    /// event (a client's: from Connect) to the return of its Disconnected
    /// event; closed after that, and when its host is disposed.</summary>
    public sealed unsafe class Connection : IDisposable
    {
        private readonly ConnectionHost host;
        private IntPtr pointer;

        internal Connection(ConnectionHost host, IntPtr pointer)
        {
            this.host = host;
            this.pointer = pointer;
            Statistics = new MessageStatistics(() => Native.ConnectionMessages(Pointer()));
            EndpointStatistics = new EndpointStatistics(() => Native.ConnectionEndpoint(Pointer()));
        }

        public ConnectionHost Host => host;

        /// <summary>False once the connection ended or its host was disposed.</summary>
        public bool IsOpen => pointer != IntPtr.Zero && !host.IsDisposed;

        /// <summary>The program's own object for the connection.</summary>
        public object Tag { get; set; }

        /// <summary>0 to max_clients - 1 on a server (a player's slot, reused
        /// after the connection ends), 0 on a client.</summary>
        public int Index => Native.ConnectionIndex(Pointer());

        public ConnectionState State => (ConnectionState)Native.ConnectionState(Pointer());

        /// <summary>A copy of the peer's address.</summary>
        public byte[] Address
        {
            get
            {
                int bytes;
                byte* address = Native.ConnectionAddress(Pointer(), &bytes);
                return new ReadOnlySpan<byte>(address, bytes).ToArray();
            }
        }

        /// <summary>The queues and counters of the connection's message object.</summary>
        public MessageStatistics Statistics { get; }

        /// <summary>The statistics of the connection's endpoint.</summary>
        public EndpointStatistics EndpointStatistics { get; }

        /// <summary>Queues a message, as MessageChannels.TrySend does.</summary>
        public MessagesResult TrySend(int channel, ReadOnlySpan<byte> data, out ulong id)
        {
            ulong sent = 0;
            int result;
            using (host.Enter())
            {
                fixed (byte* bytes = &MemoryMarshal.GetReference(data))
                {
                    result = Native.ConnectionSend(Pointer(), channel, bytes, data.Length, &sent);
                }
            }
            Callbacks.ThrowPending();
            id = sent;
            return (MessagesResult)result;
        }

        /// <summary>Queues a message and returns its id.</summary>
        /// <exception cref="MessageSendException">The send was refused.</exception>
        public ulong Send(int channel, ReadOnlySpan<byte> data)
        {
            ulong id;
            MessagesResult result = TrySend(channel, data, out id);
            if (result != MessagesResult.Ok)
            {
                throw new MessageSendException(result);
            }
            return id;
        }

        /// <summary>Closes the connection from this side: the peer is sent
        /// its disconnects and the Disconnected event fires (reason Closed)
        /// inside this call. Nothing when the connection is closed already.</summary>
        public void Close()
        {
            if (!IsOpen)
            {
                return;
            }
            using (host.Enter())
            {
                Native.ConnectionClose(pointer);
            }
            Callbacks.ThrowPending();
        }

        /// <summary>Closes the connection.</summary>
        public void Dispose()
        {
            Close();
        }

        internal void End()
        {
            pointer = IntPtr.Zero;
        }

        private IntPtr Pointer()
        {
            if (!IsOpen)
            {
                throw new ObjectDisposedException(nameof(Connection), "the connection has ended");
            }
            return pointer;
        }
    }
}
