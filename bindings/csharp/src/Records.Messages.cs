// The records of include/orrim_messages.h (see Records.Core.cs for the
// conventions).

using System;
using System.Runtime.InteropServices;

namespace Orrim
{
    /// <summary>orrim_messages_channel_config_t: one channel's settings.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct ChannelConfig
    {
        public ChannelKind Kind;
        public int MaxQueuedMessages;
        public int MaxQueuedBytes;
        public int MaxMessageBytes;
        public int Window;
    }

    /// <summary>orrim_messages_config_t: a message object's settings. Start
    /// from <see cref="CreateDefault"/>, which also sets
    /// <see cref="StructBytes"/>.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct MessagesConfig
    {
        private const int ChannelWords = 5; // ints per ChannelConfig

        public ulong StructBytes;
        public IntPtr Context;
        public IntPtr ReceiveFunction;
        public IntPtr AckedFunction;
        public int PayloadBytes;
        public int MaxMessagesPerPacket;
        public float InitialRttMs;
        public float ResendMinMs;
        public float ResendMaxMs;
        public int SendRateBytesPerSecond;
        public int SendBurstBytes;
        public int ImmediateAcks;
        public int RedundantCopies;
        public int ResendCopies;
        public float LinkLostMs;
        public int LinkLostPackets;
        public int NumChannels;
        /// <summary>The MaxChannels ChannelConfig records, 5 ints each: use
        /// <see cref="GetChannel"/> and <see cref="SetChannel"/>.</summary>
        public fixed int Channels[MessageChannels.MaxChannels * ChannelWords];
        public float StatisticsIntervalMs;

        /// <summary>The library's defaults, for a record of this binding's
        /// size (orrim_messages_default_config_sized).</summary>
        public static MessagesConfig CreateDefault()
        {
            MessagesConfig config;
            if (Native.MessagesDefaultConfigSized(&config, (ulong)sizeof(MessagesConfig)) == 0)
            {
                throw new OrrimException("orrim_messages_default_config_sized refused a record of " +
                                         sizeof(MessagesConfig) + " bytes");
            }
            return config;
        }

        public ChannelConfig GetChannel(int channel)
        {
            CheckChannel(channel);
            fixed (int* words = Channels)
            {
                return ((ChannelConfig*)words)[channel];
            }
        }

        public void SetChannel(int channel, ChannelConfig value)
        {
            CheckChannel(channel);
            fixed (int* words = Channels)
            {
                ((ChannelConfig*)words)[channel] = value;
            }
        }

        private static void CheckChannel(int channel)
        {
            if (channel < 0 || channel >= MessageChannels.MaxChannels)
            {
                throw new ArgumentOutOfRangeException(nameof(channel), channel,
                                                      "a channel is 0 to " + (MessageChannels.MaxChannels - 1));
            }
        }
    }

    /// <summary>orrim_messages_stats_t: a message object's view of the
    /// link.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct MessagesStats
    {
        public float RttMs;
        public float RttVariationMs;
        public float LatestRttMs;
        public float ResendTimeoutMs;
        public float BudgetBytes;
    }
}
