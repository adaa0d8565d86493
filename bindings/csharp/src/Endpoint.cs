// An endpoint: one side of a conversation with one peer (orrim_endpoint_t).

using System;
using System.Runtime.InteropServices;

namespace Orrim
{
    /// <summary>Sends one datagram to the peer. The bytes are valid only
    /// during the call: send or copy them before returning.</summary>
    public delegate void TransmitPacketHandler(ushort sequence, ReadOnlySpan<byte> datagram);

    /// <summary>Takes one received payload, whole even when it travelled as
    /// fragments; returns true to accept it. The bytes are valid only during
    /// the call.</summary>
    public delegate bool ProcessPacketHandler(ushort sequence, ReadOnlySpan<byte> payload);

    /// <summary>An owner of a native endpoint whose datagrams leave through
    /// a <see cref="TransmitPacketHandler"/> (an Endpoint, a MessageChannels):
    /// the context of <see cref="Endpoint.TransmitPointer"/>.</summary>
    internal interface IPacketTransmitter
    {
        TransmitPacketHandler Transmit { get; }
    }

    /// <summary>
    /// An endpoint. Each tick: <see cref="Update"/>, <see cref="ReceivePacket"/>
    /// for every datagram from the peer, <see cref="GetAcks"/> and
    /// <see cref="ClearAcks"/>, then <see cref="SendPacket"/>. The handlers run
    /// inside the call that triggers them and may call the endpoint,
    /// <see cref="Dispose"/> included (the endpoint is then destroyed when the
    /// outermost call returns, and calls no handler after Dispose).
    /// An exception a handler throws is rethrown by the method that called
    /// into the library; for a process handler the payload is refused.
    /// </summary>
    public sealed unsafe class Endpoint : IDisposable, IPacketTransmitter
    {
        /// <summary>ORRIM_MAX_NAME_BYTES: the name's bytes, NUL included.</summary>
        public const int MaxNameBytes = 256;
        /// <summary>ORRIM_COUNTER_COUNT.</summary>
        public const int CounterCount = 11;
        /// <summary>ORRIM_MAX_PACKET_HEADER_BYTES.</summary>
        public const int MaxPacketHeaderBytes = 9;
        /// <summary>ORRIM_FRAGMENT_HEADER_BYTES.</summary>
        public const int FragmentHeaderBytes = 5;

        private static readonly Native.TransmitPacketFunction transmitFunction = OnTransmit;
        private static readonly Native.ProcessPacketFunction processFunction = OnProcess;
        private static readonly IntPtr processPointer = Marshal.GetFunctionPointerForDelegate(processFunction);

        /// <summary>The transmit callback of an endpoint config whose context
        /// is that of an <see cref="IPacketTransmitter"/>.</summary>
        internal static readonly IntPtr TransmitPointer = Marshal.GetFunctionPointerForDelegate(transmitFunction);

        private readonly OwnedHandle handle;
        private readonly TransmitPacketHandler transmit;
        private readonly ProcessPacketHandler process;

        /// <summary>Creates an endpoint from a copy of <paramref name="config"/>
        /// at <paramref name="time"/> (s). Its Context and packet functions are
        /// the binding's; the other fields are taken as they are.</summary>
        /// <param name="transmit">Sends a datagram; null makes an endpoint
        /// that refuses to send.</param>
        /// <param name="process">Takes a payload; null makes an endpoint that
        /// refuses to receive.</param>
        /// <exception cref="OrrimException">The library refused the
        /// configuration or the time.</exception>
        public Endpoint(EndpointConfig config, double time, TransmitPacketHandler transmit,
                        ProcessPacketHandler process)
        {
            this.transmit = transmit;
            this.process = process;
            handle = new OwnedHandle(this, Native.EndpointDestroy);
            config.Context = handle.Context;
            config.TransmitPacketFunction = transmit != null ? TransmitPointer : IntPtr.Zero;
            config.ProcessPacketFunction = process != null ? processPointer : IntPtr.Zero;
            Library.ClearLastError();
            handle.Attach(Native.EndpointCreate(&config, time), "orrim_endpoint_create");
            Statistics = new EndpointStatistics(handle, endpoint => endpoint);
        }

        /// <summary>The endpoint's statistics and counters.</summary>
        public EndpointStatistics Statistics { get; }

        public bool IsDisposed => handle.Ended;

        TransmitPacketHandler IPacketTransmitter.Transmit => transmit;

        /// <summary>Stores the time (s) and recomputes the statistics.</summary>
        public void Update(double time) => handle.Call(time, (endpoint, now) => Native.EndpointUpdate(endpoint, now));

        /// <summary>Stores the time (s) that later sends and receives stamp,
        /// computing no statistic.</summary>
        public void SetTime(double time) => handle.Call(time, (endpoint, now) => Native.EndpointSetTime(endpoint, now));

        /// <summary>Takes one datagram from the peer (it is only read).</summary>
        public void ReceivePacket(ReadOnlySpan<byte> datagram)
        {
            using (var call = handle.Enter())
            {
                fixed (byte* data = &MemoryMarshal.GetReference(datagram))
                {
                    Native.EndpointReceivePacket(call.Pointer, data, datagram.Length);
                }
            }
        }

        /// <summary>Sends one payload (copied before return), as one datagram
        /// or as fragments, through the transmit handler.</summary>
        public void SendPacket(ReadOnlySpan<byte> payload)
        {
            using (var call = handle.Enter())
            {
                fixed (byte* data = &MemoryMarshal.GetReference(payload))
                {
                    Native.EndpointSendPacket(call.Pointer, data, payload.Length);
                }
            }
        }

        /// <summary>The sequences acknowledged since the last
        /// <see cref="ClearAcks"/>, in order of acknowledgement.</summary>
        public ushort[] GetAcks()
        {
            using (var call = handle.Enter())
            {
                int count;
                ushort* acks = Native.EndpointGetAcks(call.Pointer, &count);
                var copy = new ushort[count];
                for (int i = 0; i < count; ++i)
                {
                    copy[i] = acks[i];
                }
                return copy;
            }
        }

        public void ClearAcks() => handle.Call(endpoint => Native.EndpointClearAcks(endpoint));

        /// <summary>Back to a fresh state for traffic (sequence 0, no acks,
        /// counters 0), keeping the configuration, time and statistics.</summary>
        public void Reset() => handle.Call(endpoint => Native.EndpointReset(endpoint));

        /// <summary>For a caller that wrote into the endpoint's tables: the next
        /// update counts every figure from the tables again.</summary>
        public void TablesChanged() => handle.Call(endpoint => Native.EndpointTablesChanged(endpoint));

        /// <summary>Destroys the endpoint, once; later calls are ignored.</summary>
        public void Dispose() => handle.End();

        [MonoPInvokeCallback(typeof(Native.TransmitPacketFunction))]
        private static void OnTransmit(IntPtr context, ulong id, ushort sequence, byte* data, int bytes)
        {
            try
            {
                OwnedHandle.Live<IPacketTransmitter>(context)?.Transmit(sequence, new ReadOnlySpan<byte>(data, bytes));
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
            }
        }

        [MonoPInvokeCallback(typeof(Native.ProcessPacketFunction))]
        private static int OnProcess(IntPtr context, ulong id, ushort sequence, byte* data, int bytes)
        {
            try
            {
                Endpoint self = OwnedHandle.Live<Endpoint>(context);
                return self != null && self.process(sequence, new ReadOnlySpan<byte>(data, bytes)) ? 1 : 0;
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
                return 0;
            }
        }
    }
}
