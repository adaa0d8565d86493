// The records of include/orrim.h, laid out as the C compiler lays them out
// on the platforms orrim supports (LP64): sequential fields at their natural
// alignment, arrays as fixed buffers, function pointers as IntPtr. All
// records are blittable, so a pointer to one can be handed to the library
// as it is. Field names are the C names in PascalCase.

using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Orrim
{
    /// <summary>orrim_config_t: an endpoint's configuration. Start from
    /// <see cref="CreateDefault"/>, change what you need.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct EndpointConfig
    {
        public fixed byte Name[Endpoint.MaxNameBytes];
        public IntPtr Context;
        public ulong Id;
        public int MaxPacketSize;
        public int FragmentThreshold;
        public int MaxFragments;
        public int FragmentSize;
        public int AckBufferSize;
        public int SentPacketsBufferSize;
        public int ReceivedPacketsBufferSize;
        public int FragmentReassemblyBufferSize;
        public float RttSmoothingFactor;
        public int RttHistorySize;
        public float PacketLossSmoothingFactor;
        public float BandwidthSmoothingFactor;
        public int PacketOverheadBytes;
        public IntPtr TransmitPacketFunction;
        public IntPtr ProcessPacketFunction;
        public IntPtr AllocatorContext;
        public IntPtr AllocateFunction;
        public IntPtr FreeFunction;

        /// <summary>The library's defaults (orrim_default_config).</summary>
        public static EndpointConfig CreateDefault()
        {
            EndpointConfig config;
            Native.DefaultConfig(&config);
            return config;
        }

        /// <summary>The log tag, up to its first NUL, as UTF-8.</summary>
        public string GetName()
        {
            fixed (byte* name = Name)
            {
                int length = 0;
                while (length < Endpoint.MaxNameBytes && name[length] != 0)
                {
                    ++length;
                }
                return Encoding.UTF8.GetString(name, length);
            }
        }

        /// <summary>Sets the log tag, NUL-padded.</summary>
        /// <exception cref="ArgumentException">The name's UTF-8 form does
        /// not fit with its NUL in <see cref="Endpoint.MaxNameBytes"/>
        /// bytes.</exception>
        public void SetName(string value)
        {
            if (value == null)
            {
                throw new ArgumentNullException(nameof(value));
            }
            byte[] bytes = Encoding.UTF8.GetBytes(value);
            if (bytes.Length >= Endpoint.MaxNameBytes)
            {
                throw new ArgumentException("the name takes " + bytes.Length + " bytes; at most " +
                                            (Endpoint.MaxNameBytes - 1) + " fit", nameof(value));
            }
            fixed (byte* name = Name)
            {
                for (int i = 0; i < Endpoint.MaxNameBytes; ++i)
                {
                    name[i] = i < bytes.Length ? bytes[i] : (byte)0;
                }
            }
        }
    }

    /// <summary>orrim_sequence_buffer_t, as orrim_sequence_buffer_create
    /// makes it.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct SequenceBufferRecord
    {
        /// <summary>ORRIM_SEQUENCE_BUFFER_EMPTY: a slot's entry sequence
        /// word when the slot is empty.</summary>
        public const uint Empty = 0xFFFFFFFFu;

        public IntPtr AllocatorContext;
        public IntPtr AllocateFunction;
        public IntPtr FreeFunction;
        public ushort Sequence;
        public int NumEntries;
        public int EntryStride;
        public IntPtr EntrySequence;
        public IntPtr EntryData;
        /// <summary>Private to the library.</summary>
        public uint LapStartSlot;
    }

    /// <summary>orrim_sent_packet_data_t: an entry of the sent-packets
    /// buffer. Its two bit fields share the 32-bit word <see cref="Bits"/>:
    /// acked in bit <see cref="AckedShift"/>, packet_bytes in the
    /// <see cref="PacketBytesWidth"/> bits from <see cref="PacketBytesShift"/>.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct SentPacketData
    {
        public const int AckedShift = 0;
        public const int AckedWidth = 1;
        public const int PacketBytesShift = 1;
        public const int PacketBytesWidth = 31;

        public double Time;
        /// <summary>The word of the bit fields acked and packet_bytes.</summary>
        public uint Bits;

        public bool Acked
        {
            get { return GetBits(AckedShift, AckedWidth) != 0; }
            set { SetBits(AckedShift, AckedWidth, value ? 1u : 0u); }
        }

        /// <summary>Payload plus packet_overhead_bytes; only the low 31 bits
        /// of a value set are kept.</summary>
        public uint PacketBytes
        {
            get { return GetBits(PacketBytesShift, PacketBytesWidth); }
            set { SetBits(PacketBytesShift, PacketBytesWidth, value); }
        }

        private uint GetBits(int shift, int width)
        {
            return (Bits >> shift) & Mask(width);
        }

        private void SetBits(int shift, int width, uint value)
        {
            uint mask = Mask(width) << shift;
            Bits = (Bits & ~mask) | ((value << shift) & mask);
        }

        private static uint Mask(int width)
        {
            return width >= 32 ? uint.MaxValue : (1u << width) - 1u;
        }
    }

    /// <summary>orrim_received_packet_data_t: an entry of the
    /// received-packets buffer.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct ReceivedPacketData
    {
        public double Time;
        public uint PacketBytes;
    }

    /// <summary>orrim_fragment_reassembly_data_t: one packet being
    /// reassembled.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct FragmentReassemblyData
    {
        public ushort Sequence;
        public ushort Ack;
        public uint AckBits;
        public int NumFragmentsReceived;
        public int NumFragmentsTotal;
        public IntPtr PacketData;
        public int PacketBytes;
        public int PacketHeaderBytes;
        public fixed byte FragmentReceived[256];
    }

    /// <summary>orrim_endpoint_t: the public fields of an endpoint, then its
    /// private state as an opaque block (never read or write it).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct EndpointRecord
    {
        /// <summary>sizeof(orrim_endpoint_internal_t) in 1.0.0, in 8-byte
        /// words, so that the block keeps the record's alignment.</summary>
        public const int InternalWords = 381;

        public IntPtr AllocatorContext;
        public IntPtr AllocateFunction;
        public IntPtr FreeFunction;
        public EndpointConfig Config;
        public double Time;
        public float Rtt;
        public float RttMin;
        public float RttMax;
        public float RttAvg;
        public float JitterAvgVsMinRtt;
        public float JitterMaxVsMinRtt;
        public float JitterStddevVsAvgRtt;
        public float PacketLoss;
        public float SentBandwidthKbps;
        public float ReceivedBandwidthKbps;
        public float AckedBandwidthKbps;
        public int NumAcks;
        public IntPtr Acks;
        public ushort Sequence;
        public IntPtr RttHistoryBuffer;
        public IntPtr TempPacketData;
        public IntPtr SentPackets;
        public IntPtr ReceivedPackets;
        public IntPtr FragmentReassembly;
        public fixed ulong Counters[Endpoint.CounterCount];
        /// <summary>Private to the library.</summary>
        public fixed ulong Internal[InternalWords];
    }
}
