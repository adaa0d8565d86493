// Read-only views of an endpoint's and a message object's figures, for the
// objects an Endpoint, a MessageChannels or a Connection owns. A view throws
// ObjectDisposedException once its owner is gone.

using System;

namespace Orrim
{
    /// <summary>An endpoint's statistics and counters. RTT and jitter in
    /// ms, packet loss in percent, bandwidth in kbps; rtt changes as
    /// acknowledgements arrive, the others on each update.</summary>
    public sealed unsafe class EndpointStatistics
    {
        private readonly Func<IntPtr> endpoint;

        internal EndpointStatistics(Func<IntPtr> endpoint)
        {
            this.endpoint = endpoint;
        }

        public float Rtt => Native.EndpointRtt(endpoint());
        public float RttMin => Native.EndpointRttMin(endpoint());
        public float RttMax => Native.EndpointRttMax(endpoint());
        public float RttAvg => Native.EndpointRttAvg(endpoint());
        public float JitterAvgVsMinRtt => Native.EndpointJitterAvgVsMinRtt(endpoint());
        public float JitterMaxVsMinRtt => Native.EndpointJitterMaxVsMinRtt(endpoint());
        public float JitterStddevVsAvgRtt => Native.EndpointJitterStddevVsAvgRtt(endpoint());
        public float PacketLoss => Native.EndpointPacketLoss(endpoint());

        /// <summary>The sequence the next accepted send takes.</summary>
        public ushort NextPacketSequence => Native.EndpointNextPacketSequence(endpoint());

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
                return Native.EndpointCounters(endpoint())[(int)counter];
            }
        }

        /// <summary>A copy of the <see cref="Endpoint.CounterCount"/>
        /// counters, indexed by <see cref="EndpointCounter"/>.</summary>
        public ulong[] GetCounters()
        {
            return Copy(Native.EndpointCounters(endpoint()), Endpoint.CounterCount);
        }

        /// <summary>A copy of the endpoint record's public fields as they
        /// stand (the private block included, to be ignored), for tools.</summary>
        public EndpointRecord ReadRecord()
        {
            return *(EndpointRecord*)endpoint();
        }

        private float Bandwidth(int which)
        {
            float* kbps = stackalloc float[3];
            Native.EndpointBandwidth(endpoint(), &kbps[0], &kbps[1], &kbps[2]);
            return kbps[which];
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
        private readonly Func<IntPtr> messages;

        internal MessageStatistics(Func<IntPtr> messages)
        {
            this.messages = messages;
        }

        /// <summary>True once the object gave the link up: it then sends
        /// nothing and refuses every send and datagram.</summary>
        public bool LinkLost => Native.MessagesLinkLost(messages()) != 0;

        /// <summary>The round trip the object measures itself, its
        /// variation, the resend timeout and the send budget.</summary>
        public MessagesStats GetStats()
        {
            MessagesStats stats;
            Native.MessagesGetStats(messages(), &stats);
            return stats;
        }

        public ulong this[MessagesCounter counter]
        {
            get
            {
                if ((uint)counter >= MessageChannels.CounterCount)
                {
                    throw new ArgumentOutOfRangeException(nameof(counter));
                }
                return Native.MessagesCounters(messages())[(int)counter];
            }
        }

        /// <summary>A copy of the object's counters, indexed by
        /// <see cref="MessagesCounter"/>.</summary>
        public ulong[] GetCounters()
        {
            return EndpointStatistics.Copy(Native.MessagesCounters(messages()), MessageChannels.CounterCount);
        }

        /// <summary>One channel counter.</summary>
        /// <exception cref="ArgumentOutOfRangeException">No such channel.</exception>
        public ulong GetChannelCounter(int channel, ChannelCounter counter)
        {
            if ((uint)counter >= MessageChannels.ChannelCounterCount)
            {
                throw new ArgumentOutOfRangeException(nameof(counter));
            }
            return ChannelCounters(channel)[(int)counter];
        }

        /// <summary>A copy of a channel's counters, indexed by
        /// <see cref="ChannelCounter"/>.</summary>
        /// <exception cref="ArgumentOutOfRangeException">No such channel.</exception>
        public ulong[] GetChannelCounters(int channel)
        {
            return EndpointStatistics.Copy(ChannelCounters(channel), MessageChannels.ChannelCounterCount);
        }

        /// <summary>Messages the channel holds (queued, and unacknowledged on
        /// a reliable channel); 0 for an unknown channel.</summary>
        public int QueueDepth(int channel) => Native.MessagesChannelQueueDepth(messages(), channel);

        public int QueueBytes(int channel) => Native.MessagesChannelQueueBytes(messages(), channel);

        /// <summary>Seconds since the oldest message the channel holds was
        /// queued; 0 when it holds none.</summary>
        public double OldestAge(int channel) => Native.MessagesChannelOldestAge(messages(), channel);

        /// <summary>Reliable messages received out of order and held.</summary>
        public int Held(int channel) => Native.MessagesChannelHeld(messages(), channel);

        /// <summary>The largest message the channel takes; -1 for an unknown
        /// channel.</summary>
        public int MaxMessageBytes(int channel) => Native.MessagesChannelMaxMessageBytes(messages(), channel);

        private ulong* ChannelCounters(int channel)
        {
            ulong* counters = Native.MessagesChannelCounters(messages(), channel);
            if (counters == null)
            {
                throw new ArgumentOutOfRangeException(nameof(channel), channel, "no such channel");
            }
            return counters;
        }
    }
}
