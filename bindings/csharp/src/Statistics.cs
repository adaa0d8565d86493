// Read-only views of an endpoint's and a message object's figures, for the
// objects an Endpoint, a MessageChannels or a Connection owns. Each read
// holds a reference on the owner's handle, so that a finalizer cannot
// destroy the object during it. A view throws ObjectDisposedException once
// its owner is gone.

using System;

namespace Orrim
{
    /// <summary>An endpoint's statistics and counters. RTT and jitter in
    /// ms, packet loss in percent, bandwidth in kbps; rtt changes as
    /// acknowledgements arrive, the others on each update.</summary>
    public sealed unsafe class EndpointStatistics
    {
        private readonly OwnedHandle owner;
        private readonly Func<IntPtr, IntPtr> locate;

        /// <param name="owner">The handle of the object that owns the endpoint.</param>
        /// <param name="locate">The endpoint, from the owner's native object.</param>
        internal EndpointStatistics(OwnedHandle owner, Func<IntPtr, IntPtr> locate)
        {
            this.owner = owner;
            this.locate = locate;
        }

        public float Rtt => Read(endpoint => Native.EndpointRtt(endpoint));
        public float RttMin => Read(endpoint => Native.EndpointRttMin(endpoint));
        public float RttMax => Read(endpoint => Native.EndpointRttMax(endpoint));
        public float RttAvg => Read(endpoint => Native.EndpointRttAvg(endpoint));
        public float JitterAvgVsMinRtt => Read(endpoint => Native.EndpointJitterAvgVsMinRtt(endpoint));
        public float JitterMaxVsMinRtt => Read(endpoint => Native.EndpointJitterMaxVsMinRtt(endpoint));
        public float JitterStddevVsAvgRtt => Read(endpoint => Native.EndpointJitterStddevVsAvgRtt(endpoint));
        public float PacketLoss => Read(endpoint => Native.EndpointPacketLoss(endpoint));

        /// <summary>The sequence the next accepted send takes.</summary>
        public ushort NextPacketSequence => Read(endpoint => Native.EndpointNextPacketSequence(endpoint));

        public float SentBandwidthKbps => Bandwidth(0);
        public float ReceivedBandwidthKbps => Bandwidth(1);
        public float AckedBandwidthKbps => Bandwidth(2);

        public ulong this[EndpointCounter counter]
        {
            get
            {
                if ((uint)counter >= Endpoint.CounterCount)
                {
                    throw new ArgumentOutOfRangeException(nameof(counter));
                }
                return Read((int)counter, (endpoint, index) => Native.EndpointCounters(endpoint)[index]);
            }
        }

        /// <summary>A copy of the <see cref="Endpoint.CounterCount"/>
        /// counters, indexed by <see cref="EndpointCounter"/>.</summary>
        public ulong[] GetCounters()
        {
            return Read(endpoint => Copy(Native.EndpointCounters(endpoint), Endpoint.CounterCount));
        }

        /// <summary>A copy of the endpoint record's public fields as they
        /// stand (the private block included, to be ignored), for tools.</summary>
        public EndpointRecord ReadRecord()
        {
            return Read(endpoint => *(EndpointRecord*)endpoint);
        }

        private float Bandwidth(int which)
        {
            return Read(which, (endpoint, index) =>
            {
                float* kbps = stackalloc float[3];
                Native.EndpointBandwidth(endpoint, &kbps[0], &kbps[1], &kbps[2]);
                return kbps[index];
            });
        }

        // Give them lambdas that capture nothing, so that a read allocates nothing.
        private T Read<T>(Func<IntPtr, T> read)
        {
            using (NativeView view = owner.View())
            {
                return read(locate(view.Pointer));
            }
        }

        private T Read<T>(int argument, Func<IntPtr, int, T> read)
        {
            using (NativeView view = owner.View())
            {
                return read(locate(view.Pointer), argument);
            }
        }

        internal static ulong[] Copy(ulong* counters, int count)
        {
            var copy = new ulong[count];
            for (int i = 0; i < count; ++i)
            {
                copy[i] = counters[i];
            }
            return copy;
        }
    }

    /// <summary>A message object's queues, counters and link figures.</summary>
    public sealed unsafe class MessageStatistics
    {
        private readonly OwnedHandle owner;
        private readonly Func<IntPtr, IntPtr> locate;

        /// <param name="owner">The handle of the object that owns the message object.</param>
        /// <param name="locate">The message object, from the owner's native object.</param>
        internal MessageStatistics(OwnedHandle owner, Func<IntPtr, IntPtr> locate)
        {
            this.owner = owner;
            this.locate = locate;
        }

        /// <summary>True once the object gave the link up: it then sends
        /// nothing and refuses every send and datagram.</summary>
        public bool LinkLost => Read(messages => Native.MessagesLinkLost(messages)) != 0;

        /// <summary>The round trip the object measures itself, its
        /// variation, the resend timeout and the send budget.</summary>
        public MessagesStats GetStats()
        {
            return Read(messages =>
            {
                MessagesStats stats;
                Native.MessagesGetStats(messages, &stats);
                return stats;
            });
        }

        public ulong this[MessagesCounter counter]
        {
            get
            {
                if ((uint)counter >= MessageChannels.CounterCount)
                {
                    throw new ArgumentOutOfRangeException(nameof(counter));
                }
                return Read((int)counter, (messages, index) => Native.MessagesCounters(messages)[index]);
            }
        }

        /// <summary>A copy of the object's counters, indexed by
        /// <see cref="MessagesCounter"/>.</summary>
        public ulong[] GetCounters()
        {
            return Read(messages => EndpointStatistics.Copy(Native.MessagesCounters(messages), MessageChannels.CounterCount));
        }

        /// <summary>One channel counter.</summary>
        /// <exception cref="ArgumentOutOfRangeException">No such channel.</exception>
        public ulong GetChannelCounter(int channel, ChannelCounter counter)
        {
            if ((uint)counter >= MessageChannels.ChannelCounterCount)
            {
                throw new ArgumentOutOfRangeException(nameof(counter));
            }
            return GetChannelCounters(channel)[(int)counter];
        }

        /// <summary>A copy of a channel's counters, indexed by
        /// <see cref="ChannelCounter"/>.</summary>
        /// <exception cref="ArgumentOutOfRangeException">No such channel.</exception>
        public ulong[] GetChannelCounters(int channel)
        {
            ulong[] counters = Read(channel, (messages, index) =>
            {
                ulong* native = Native.MessagesChannelCounters(messages, index);
                return native != null ? EndpointStatistics.Copy(native, MessageChannels.ChannelCounterCount) : null;
            });
            if (counters == null)
            {
                throw new ArgumentOutOfRangeException(nameof(channel), channel, "no such channel");
            }
            return counters;
        }

        /// <summary>Messages the channel holds (queued, and unacknowledged on
        /// a reliable channel); 0 for an unknown channel.</summary>
        public int QueueDepth(int channel) => Read(channel, (messages, index) => Native.MessagesChannelQueueDepth(messages, index));

        public int QueueBytes(int channel) => Read(channel, (messages, index) => Native.MessagesChannelQueueBytes(messages, index));

        /// <summary>Seconds since the oldest message the channel holds was
        /// queued; 0 when it holds none.</summary>
        public double OldestAge(int channel) => Read(channel, (messages, index) => Native.MessagesChannelOldestAge(messages, index));

        /// <summary>Reliable messages received out of order and held.</summary>
        public int Held(int channel) => Read(channel, (messages, index) => Native.MessagesChannelHeld(messages, index));

        /// <summary>The largest message the channel takes; -1 for an unknown
        /// channel.</summary>
        public int MaxMessageBytes(int channel) => Read(channel, (messages, index) => Native.MessagesChannelMaxMessageBytes(messages, index));

        private T Read<T>(Func<IntPtr, T> read)
        {
            using (NativeView view = owner.View())
            {
                return read(locate(view.Pointer));
            }
        }

        private T Read<T>(int argument, Func<IntPtr, int, T> read)
        {
            using (NativeView view = owner.View())
            {
                return read(locate(view.Pointer), argument);
            }
        }
    }
}
