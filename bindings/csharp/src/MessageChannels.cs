// A message object: reliable-ordered and unreliable channels over one
// endpoint (orrim_messages_t).

using System;
using System.Runtime.InteropServices;

namespace Orrim
{
    /// <summary>Takes one delivered message: its channel, its id (the
    /// sender's, or <see cref="MessageChannels.NoId"/> on an unreliable
    /// channel) and its bytes, valid only during the call.</summary>
    public delegate void MessageReceivedHandler(int channel, ulong id, ReadOnlySpan<byte> data);

    /// <summary>The peer acknowledged the message that a send numbered
    /// <paramref name="id"/>.</summary>
    public delegate void MessageAckedHandler(int channel, ulong id);

    /// <summary>
    /// One peer's message channels and the endpoint that carries them. Each
    /// tick: <see cref="Update"/>, <see cref="ReceivePacket"/> for every
    /// datagram from the peer, the program's sends, then <see cref="Flush"/>.
    /// <see cref="MessageReceived"/> and <see cref="MessageAcked"/> fire inside
    /// ReceivePacket, the transmit handler inside Flush (and inside a receive
    /// that answers at once). From inside them the program may send, update,
    /// flush, query and Dispose (the object is then destroyed when the
    /// outermost call returns, and no handler runs after Dispose); a nested
    /// ReceivePacket is refused and returns false. An exception a handler
    /// throws is rethrown by the method that called into the library.
    /// </summary>
    public sealed unsafe class MessageChannels : IDisposable, IPacketTransmitter
    {
        /// <summary>ORRIM_MESSAGES_MAX_CHANNELS.</summary>
        public const int MaxChannels = 32;
        /// <summary>ORRIM_MESSAGES_MAX_HEADER_BYTES.</summary>
        public const int MaxHeaderBytes = 5;
        /// <summary>ORRIM_MESSAGES_MAX_MESSAGE_BYTES: the largest reliable
        /// message a channel may be configured to take.</summary>
        public const int MaxMessageBytes = 16777216;
        /// <summary>ORRIM_MESSAGES_DEFAULT_MAX_MESSAGE_BYTES.</summary>
        public const int DefaultMaxMessageBytes = 262144;
        /// <summary>ORRIM_MESSAGES_NO_ID: the id of a message delivered on an
        /// unreliable channel.</summary>
        public const ulong NoId = ulong.MaxValue;
        /// <summary>ORRIM_MESSAGES_COUNTER_COUNT: counters per channel.</summary>
        public const int ChannelCounterCount = 10;
        /// <summary>ORRIM_MESSAGES_OBJECT_COUNTER_COUNT.</summary>
        public const int CounterCount = 9;

        private static readonly Native.MessagesReceiveFunction receiveFunction = OnReceive;
        private static readonly Native.MessagesAckedFunction ackedFunction = OnAcked;
        private static readonly IntPtr receivePointer = Marshal.GetFunctionPointerForDelegate(receiveFunction);
        private static readonly IntPtr ackedPointer = Marshal.GetFunctionPointerForDelegate(ackedFunction);

        private readonly OwnedHandle handle;
        private readonly TransmitPacketHandler transmit;

        /// <summary>Creates a message object and its endpoint at
        /// <paramref name="time"/> (s), from copies of the two configurations
        /// (contexts and callbacks are the binding's).</summary>
        /// <param name="transmit">Sends one datagram to the peer.</param>
        /// <exception cref="ArgumentNullException">No transmit handler.</exception>
        /// <exception cref="OrrimException">The library refused a
        /// configuration.</exception>
        public MessageChannels(EndpointConfig endpointConfig, MessagesConfig config, double time,
                               TransmitPacketHandler transmit)
        {
            if (transmit == null)
            {
                throw new ArgumentNullException(nameof(transmit));
            }
            this.transmit = transmit;
            handle = new OwnedHandle(this, Native.MessagesDestroy);
            endpointConfig.Context = handle.Context;
            endpointConfig.TransmitPacketFunction = Endpoint.TransmitPointer;
            endpointConfig.ProcessPacketFunction = IntPtr.Zero;
            config.Context = handle.Context;
            config.ReceiveFunction = receivePointer;
            config.AckedFunction = ackedPointer;
            Library.ClearLastError();
            handle.Attach(Native.MessagesCreate(&endpointConfig, &config, time), "orrim_messages_create");
            Statistics = new MessageStatistics(handle, messages => messages);
            EndpointStatistics = new EndpointStatistics(handle, messages => Native.MessagesEndpoint(messages));
        }

        /// <summary>A message was delivered (in order, on a reliable channel).</summary>
        public event MessageReceivedHandler MessageReceived;

        /// <summary>A message this side sent was acknowledged.</summary>
        public event MessageAckedHandler MessageAcked;

        /// <summary>Queues, counters and the object's own round trip.</summary>
        public MessageStatistics Statistics { get; }

        /// <summary>The statistics of the object's endpoint.</summary>
        public EndpointStatistics EndpointStatistics { get; }

        public bool IsDisposed => handle.Ended;

        TransmitPacketHandler IPacketTransmitter.Transmit => transmit;

        /// <summary>The result's name as its macro is spelled
        /// ("ORRIM_MESSAGES_ERROR_QUEUE_FULL").</summary>
        public static string ResultName(MessagesResult result)
        {
            return Marshal.PtrToStringAnsi(Native.MessagesErrorName((int)result));
        }

        /// <summary>Queues a copy of <paramref name="data"/> on
        /// <paramref name="channel"/>; it goes at the next flush.</summary>
        /// <returns><see cref="MessagesResult.Ok"/> with the message's id, or
        /// the refusal (nothing queued).</returns>
        public MessagesResult TrySend(int channel, ReadOnlySpan<byte> data, out ulong id)
        {
            ulong sent = 0;
            int result;
            using (var call = handle.Enter())
            {
                fixed (byte* bytes = &MemoryMarshal.GetReference(data))
                {
                    result = Native.MessagesSend(call.Pointer, channel, bytes, data.Length, &sent);
                }
            }
            id = sent;
            return (MessagesResult)result;
        }

        /// <summary>Queues a copy of <paramref name="data"/> on
        /// <paramref name="channel"/> and returns its id.</summary>
        /// <exception cref="MessageSendException">The send was refused.</exception>
        public ulong Send(int channel, ReadOnlySpan<byte> data)
        {
            ulong id;
            MessageSendException.ThrowIfRefused(TrySend(channel, data, out id));
            return id;
        }

        /// <summary>Takes one datagram from the peer, which arrived at
        /// <paramref name="time"/> (s); true when its payload was accepted.</summary>
        public bool ReceivePacket(ReadOnlySpan<byte> datagram, double time)
        {
            int accepted;
            using (var call = handle.Enter())
            {
                fixed (byte* data = &MemoryMarshal.GetReference(datagram))
                {
                    accepted = Native.MessagesReceivePacket(call.Pointer, data, datagram.Length, time);
                }
            }
            return accepted != 0;
        }

        /// <summary>The start of a tick: the time (s), the statistics, the
        /// loss timers. Sends nothing.</summary>
        public void Update(double time) => handle.Call(time, (messages, now) => Native.MessagesUpdate(messages, now));

        /// <summary>The end of a tick: sends what is due.</summary>
        public void Flush(double time) => handle.Call(time, (messages, now) => Native.MessagesFlush(messages, now));

        /// <summary>Destroys the object and its endpoint, once; later calls
        /// are ignored.</summary>
        public void Dispose() => handle.End();

        [MonoPInvokeCallback(typeof(Native.MessagesReceiveFunction))]
        private static void OnReceive(IntPtr context, int channel, ulong id, byte* data, int bytes)
        {
            try
            {
                OwnedHandle.Live<MessageChannels>(context)?.MessageReceived?.Invoke(channel, id,
                                                                                    new ReadOnlySpan<byte>(data, bytes));
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
            }
        }

        [MonoPInvokeCallback(typeof(Native.MessagesAckedFunction))]
        private static void OnAcked(IntPtr context, int channel, ulong id)
        {
            try
            {
                OwnedHandle.Live<MessageChannels>(context)?.MessageAcked?.Invoke(channel, id);
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
            }
        }
    }
}
