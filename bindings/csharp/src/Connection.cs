// One connection of a Server or a Client (orrim_connection_t): its queries,
// its sends and its close.

using System;
using System.Runtime.InteropServices;

namespace Orrim
{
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
            Statistics = new MessageStatistics(host.Handle, owner => Native.ConnectionMessages(Pointer()));
            EndpointStatistics = new EndpointStatistics(host.Handle, owner => Native.ConnectionEndpoint(Pointer()));
        }

        public ConnectionHost Host => host;

        /// <summary>False once the connection ended or its host was disposed.</summary>
        public bool IsOpen => pointer != IntPtr.Zero && !host.IsDisposed;

        /// <summary>The program's own object for the connection.</summary>
        public object Tag { get; set; }

        /// <summary>0 to max_clients - 1 on a server (a player's slot, reused
        /// after the connection ends), 0 on a client.</summary>
        public int Index
        {
            get
            {
                using (host.Handle.View())
                {
                    return Native.ConnectionIndex(Pointer());
                }
            }
        }

        public ConnectionState State
        {
            get
            {
                using (host.Handle.View())
                {
                    return (ConnectionState)Native.ConnectionState(Pointer());
                }
            }
        }

        /// <summary>A copy of the peer's address.</summary>
        public byte[] Address
        {
            get
            {
                using (host.Handle.View())
                {
                    int bytes;
                    byte* address = Native.ConnectionAddress(Pointer(), &bytes);
                    return new ReadOnlySpan<byte>(address, bytes).ToArray();
                }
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
            id = sent;
            return (MessagesResult)result;
        }

        /// <summary>Queues a message and returns its id.</summary>
        /// <exception cref="MessageSendException">The send was refused.</exception>
        public ulong Send(int channel, ReadOnlySpan<byte> data)
        {
            ulong id;
            MessageSendException.ThrowIfRefused(TrySend(channel, data, out id));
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
        }

        /// <summary>Closes the connection.</summary>
        public void Dispose()
        {
            Close();
        }

        internal bool Is(IntPtr native) => pointer == native;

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
