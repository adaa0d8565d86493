// The records and constants against the C compiler's view (layout.txt).

using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Reflection.Emit;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using NUnit.Framework;

namespace Orrim.Tests
{
    [TestFixture]
    public unsafe class LayoutTests
    {
        private sealed class Record
        {
            public Type Type;
            public int ManagedSize; // sizeof(T): the layout a pointer to T sees
        }

        // C record -> binding record.
        private static readonly Dictionary<string, Record> Records = new Dictionary<string, Record>
        {
            { "orrim_config_t", new Record { Type = typeof(EndpointConfig), ManagedSize = sizeof(EndpointConfig) } },
            { "orrim_sequence_buffer_t", new Record { Type = typeof(SequenceBufferRecord), ManagedSize = sizeof(SequenceBufferRecord) } },
            { "orrim_sent_packet_data_t", new Record { Type = typeof(SentPacketData), ManagedSize = sizeof(SentPacketData) } },
            { "orrim_received_packet_data_t", new Record { Type = typeof(ReceivedPacketData), ManagedSize = sizeof(ReceivedPacketData) } },
            { "orrim_fragment_reassembly_data_t", new Record { Type = typeof(FragmentReassemblyData), ManagedSize = sizeof(FragmentReassemblyData) } },
            { "orrim_endpoint_t", new Record { Type = typeof(EndpointRecord), ManagedSize = sizeof(EndpointRecord) } },
            { "orrim_messages_stats_t", new Record { Type = typeof(MessagesStats), ManagedSize = sizeof(MessagesStats) } },
            { "orrim_messages_channel_config_t", new Record { Type = typeof(ChannelConfig), ManagedSize = sizeof(ChannelConfig) } },
            { "orrim_messages_config_t", new Record { Type = typeof(MessagesConfig), ManagedSize = sizeof(MessagesConfig) } },
            { "orrim_connections_config_t", new Record { Type = typeof(ConnectionsConfig), ManagedSize = sizeof(ConnectionsConfig) } },
        };

        // The bit fields: each set to all ones in a zeroed record through the
        // binding's accessor, as orrim_layout does it in C.
        private static readonly Dictionary<string, Func<SentPacketData>> BitFields = new Dictionary<string, Func<SentPacketData>>
        {
            { "acked", () => new SentPacketData { Acked = true } },
            { "packet_bytes", () => new SentPacketData { PacketBytes = uint.MaxValue } },
        };

        // C constant -> the binding's value.
        private static readonly Dictionary<string, object> Constants = new Dictionary<string, object>
        {
            { "ORRIM_VERSION_MAJOR", Library.VersionMajor },
            { "ORRIM_VERSION_MINOR", Library.VersionMinor },
            { "ORRIM_VERSION_PATCH", Library.VersionPatch },
            { "ORRIM_VERSION_NUMBER", Library.VersionNumber },
            { "ORRIM_MAX_NAME_BYTES", Endpoint.MaxNameBytes },
            { "ORRIM_COUNTER_PACKETS_SENT", EndpointCounter.PacketsSent },
            { "ORRIM_COUNTER_PACKETS_RECEIVED", EndpointCounter.PacketsReceived },
            { "ORRIM_COUNTER_PACKETS_ACKED", EndpointCounter.PacketsAcked },
            { "ORRIM_COUNTER_PACKETS_STALE", EndpointCounter.PacketsStale },
            { "ORRIM_COUNTER_PACKETS_INVALID", EndpointCounter.PacketsInvalid },
            { "ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND", EndpointCounter.PacketsTooLargeToSend },
            { "ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE", EndpointCounter.PacketsTooLargeToReceive },
            { "ORRIM_COUNTER_FRAGMENTS_SENT", EndpointCounter.FragmentsSent },
            { "ORRIM_COUNTER_FRAGMENTS_RECEIVED", EndpointCounter.FragmentsReceived },
            { "ORRIM_COUNTER_FRAGMENTS_INVALID", EndpointCounter.FragmentsInvalid },
            { "ORRIM_COUNTER_PACKETS_DUPLICATE", EndpointCounter.PacketsDuplicate },
            { "ORRIM_COUNTER_COUNT", Endpoint.CounterCount },
            { "ORRIM_OK", Library.InitOk },
            { "ORRIM_LOG_LEVEL_NONE", LogLevel.None },
            { "ORRIM_LOG_LEVEL_ERROR", LogLevel.Error },
            { "ORRIM_LOG_LEVEL_DEBUG", LogLevel.Debug },
            { "ORRIM_LOG_BUFFER_BYTES", Library.LogBufferBytes },
            { "ORRIM_SEQUENCE_BUFFER_EMPTY", SequenceBufferRecord.Empty },
            { "ORRIM_MAX_PACKET_HEADER_BYTES", Endpoint.MaxPacketHeaderBytes },
            { "ORRIM_FRAGMENT_HEADER_BYTES", Endpoint.FragmentHeaderBytes },
            { "ORRIM_MESSAGES_MAX_CHANNELS", MessageChannels.MaxChannels },
            { "ORRIM_MESSAGES_MAX_HEADER_BYTES", MessageChannels.MaxHeaderBytes },
            { "ORRIM_MESSAGES_MAX_MESSAGE_BYTES", MessageChannels.MaxMessageBytes },
            { "ORRIM_MESSAGES_DEFAULT_MAX_MESSAGE_BYTES", MessageChannels.DefaultMaxMessageBytes },
            { "ORRIM_MESSAGES_RELIABLE_ORDERED", ChannelKind.ReliableOrdered },
            { "ORRIM_MESSAGES_UNRELIABLE", ChannelKind.Unreliable },
            { "ORRIM_MESSAGES_UNRELIABLE_SEQUENCED", ChannelKind.UnreliableSequenced },
            { "ORRIM_MESSAGES_OK", MessagesResult.Ok },
            { "ORRIM_MESSAGES_ERROR_QUEUE_FULL", MessagesResult.QueueFull },
            { "ORRIM_MESSAGES_ERROR_QUEUE_BYTES", MessagesResult.QueueBytes },
            { "ORRIM_MESSAGES_ERROR_TOO_LARGE", MessagesResult.TooLarge },
            { "ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL", MessagesResult.UnknownChannel },
            { "ORRIM_MESSAGES_ERROR_INVALID", MessagesResult.Invalid },
            { "ORRIM_MESSAGES_ERROR_DESTROYED", MessagesResult.Destroyed },
            { "ORRIM_MESSAGES_ERROR_NO_MEMORY", MessagesResult.NoMemory },
            { "ORRIM_MESSAGES_ERROR_LINK_LOST", MessagesResult.LinkLost },
            { "ORRIM_MESSAGES_COUNTER_SENT", ChannelCounter.Sent },
            { "ORRIM_MESSAGES_COUNTER_RESENT", ChannelCounter.Resent },
            { "ORRIM_MESSAGES_COUNTER_DELIVERED", ChannelCounter.Delivered },
            { "ORRIM_MESSAGES_COUNTER_ACKED", ChannelCounter.Acked },
            { "ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL", ChannelCounter.RefusedQueueFull },
            { "ORRIM_MESSAGES_COUNTER_REFUSED_TOO_LARGE", ChannelCounter.RefusedTooLarge },
            { "ORRIM_MESSAGES_COUNTER_DROPPED_DUPLICATE", ChannelCounter.DroppedDuplicate },
            { "ORRIM_MESSAGES_COUNTER_DROPPED_OUT_OF_WINDOW", ChannelCounter.DroppedOutOfWindow },
            { "ORRIM_MESSAGES_COUNTER_DROPPED_INVALID", ChannelCounter.DroppedInvalid },
            { "ORRIM_MESSAGES_COUNTER_REPEATED", ChannelCounter.Repeated },
            { "ORRIM_MESSAGES_COUNTER_COUNT", MessageChannels.ChannelCounterCount },
            { "ORRIM_MESSAGES_OBJECT_PAYLOADS_SENT", MessagesCounter.PayloadsSent },
            { "ORRIM_MESSAGES_OBJECT_PAYLOADS_ACCEPTED", MessagesCounter.PayloadsAccepted },
            { "ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED", MessagesCounter.PayloadsRefused },
            { "ORRIM_MESSAGES_OBJECT_UNKNOWN_CHANNEL", MessagesCounter.UnknownChannel },
            { "ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY", MessagesCounter.OutOfMemory },
            { "ORRIM_MESSAGES_OBJECT_PACKETS_LOST", MessagesCounter.PacketsLost },
            { "ORRIM_MESSAGES_OBJECT_BUDGET_LIMITED", MessagesCounter.BudgetLimited },
            { "ORRIM_MESSAGES_OBJECT_ACKS_AT_ONCE", MessagesCounter.AcksAtOnce },
            { "ORRIM_MESSAGES_OBJECT_LINK_LOST", MessagesCounter.LinkLost },
            { "ORRIM_MESSAGES_OBJECT_COUNTER_COUNT", MessageChannels.CounterCount },
            { "ORRIM_MESSAGES_NO_ID", MessageChannels.NoId },
            { "ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES", ConnectionHost.MaxAddressBytes },
            { "ORRIM_CONNECTIONS_PROTOCOL_VERSION", ConnectionHost.ProtocolVersion },
            { "ORRIM_CONNECTIONS_REQUEST_BYTES", ConnectionHost.RequestBytes },
            { "ORRIM_CONNECTIONS_SESSION_HEADER_BYTES", ConnectionHost.SessionHeaderBytes },
            { "ORRIM_CONNECTIONS_MAX_CLIENTS", ConnectionHost.MaxClients },
            { "ORRIM_CONNECTIONS_REASON_CLOSED", DisconnectReason.Closed },
            { "ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER", DisconnectReason.ClosedByPeer },
            { "ORRIM_CONNECTIONS_REASON_TIMED_OUT", DisconnectReason.TimedOut },
            { "ORRIM_CONNECTIONS_REASON_DENIED", DisconnectReason.Denied },
            { "ORRIM_CONNECTIONS_REASON_FULL", DisconnectReason.Full },
            { "ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH", DisconnectReason.VersionMismatch },
            { "ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH", DisconnectReason.ApplicationMismatch },
            { "ORRIM_CONNECTIONS_REASON_REPLACED", DisconnectReason.Replaced },
            { "ORRIM_CONNECTIONS_REASON_LINK_LOST", DisconnectReason.LinkLost },
            { "ORRIM_CONNECTIONS_STATE_CONNECTING", ConnectionState.Connecting },
            { "ORRIM_CONNECTIONS_STATE_CONNECTED", ConnectionState.Connected },
            { "ORRIM_CONNECTIONS_COUNTER_DATAGRAMS_RECEIVED", ConnectionsCounter.DatagramsReceived },
            { "ORRIM_CONNECTIONS_COUNTER_MALFORMED", ConnectionsCounter.Malformed },
            { "ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT", ConnectionsCounter.ChallengesSent },
            { "ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT", ConnectionsCounter.DenialsSent },
            { "ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID", ConnectionsCounter.AnswersInvalid },
            { "ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE", ConnectionsCounter.AnswersStale },
            { "ORRIM_CONNECTIONS_COUNTER_CONNECTED", ConnectionsCounter.Connected },
            { "ORRIM_CONNECTIONS_COUNTER_DISCONNECTED", ConnectionsCounter.Disconnected },
            { "ORRIM_CONNECTIONS_COUNTER_TIMED_OUT", ConnectionsCounter.TimedOut },
            { "ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS", ConnectionsCounter.UnknownAddress },
            { "ORRIM_CONNECTIONS_COUNTER_OTHER_SESSION", ConnectionsCounter.OtherSession },
            { "ORRIM_CONNECTIONS_COUNTER_UNEXPECTED", ConnectionsCounter.Unexpected },
            { "ORRIM_CONNECTIONS_COUNTER_OUT_OF_MEMORY", ConnectionsCounter.OutOfMemory },
            { "ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN", ConnectionsCounter.UnverifiedBytesIn },
            { "ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT", ConnectionsCounter.UnverifiedBytesOut },
            { "ORRIM_CONNECTIONS_COUNTER_KEEPALIVES_SENT", ConnectionsCounter.KeepalivesSent },
            { "ORRIM_CONNECTIONS_COUNTER_COUNT", ConnectionHost.CounterCount },
        };

        private static List<string[]> Items(string kind)
        {
            return Inputs.Lines("ORRIM_LAYOUT_FILE")
                .Select(line => line.Split(' '))
                .Where(words => words[0] == kind)
                .ToList();
        }

        /// <summary>max_packet_size -> MaxPacketSize.</summary>
        private static string FieldName(string cName)
        {
            return Inputs.PascalCase(cName);
        }

        private static int SizeOf(Type type)
        {
            return Marshal.SizeOf(type.IsEnum ? Enum.GetUnderlyingType(type) : type);
        }

        private static Record RecordOf(string cName)
        {
            Record record;
            Assert.IsTrue(Records.TryGetValue(cName, out record), "no binding record for " + cName);
            return record;
        }

        [Test]
        public void EveryRecordHasTheSizeOfC()
        {
            var records = Items("record");
            CollectionAssert.AreEquivalent(Records.Keys, records.Select(words => words[1]),
                                           "the records of layout.txt and of the binding");
            foreach (string[] words in records)
            {
                Record record = RecordOf(words[1]);
                int size = int.Parse(words[2]);
                Assert.AreEqual(size, Marshal.SizeOf(record.Type), words[1] + ": Marshal.SizeOf");
                Assert.AreEqual(size, record.ManagedSize, words[1] + ": sizeof");
                Assert.IsTrue(record.Type.IsLayoutSequential, words[1] + " is sequential");
            }
        }

        // C# has no alignof: a record of one byte and then the record, laid
        // out sequentially, puts the record at its alignment.
        [Test]
        public void EveryRecordHasTheAlignmentOfC()
        {
            var module = AppDomain.CurrentDomain
                .DefineDynamicAssembly(new AssemblyName("AlignmentProbes"), AssemblyBuilderAccess.Run)
                .DefineDynamicModule("AlignmentProbes");
            foreach (string[] words in Items("record"))
            {
                Record record = RecordOf(words[1]);
                TypeBuilder probe = module.DefineType("After" + record.Type.Name,
                                                      TypeAttributes.Public | TypeAttributes.Sealed |
                                                      TypeAttributes.SequentialLayout,
                                                      typeof(ValueType));
                probe.DefineField("Byte", typeof(byte), FieldAttributes.Public);
                probe.DefineField("Record", record.Type, FieldAttributes.Public);
                Type type = probe.CreateType();
                Assert.AreEqual(int.Parse(words[3]), (int)Marshal.OffsetOf(type, "Record"),
                                words[1] + ": the offset after one byte (its alignment)");
            }
        }

        [Test]
        public void EveryFieldHasTheOffsetAndSizeOfC()
        {
            var fields = Items("field");
            foreach (string[] words in fields)
            {
                Type type = RecordOf(words[1]).Type;
                string name = FieldName(words[2]);
                FieldInfo field = type.GetField(name);
                Assert.IsNotNull(field, words[1] + "." + words[2] + ": no field " + type.Name + "." + name);
                Assert.AreEqual(int.Parse(words[3]), (int)Marshal.OffsetOf(type, name),
                                words[1] + "." + words[2] + ": offset");
                Assert.AreEqual(int.Parse(words[4]), SizeOf(field.FieldType), words[1] + "." + words[2] + ": size");
            }

            // Nothing beyond C's fields but the word of the bit fields.
            foreach (var record in Records)
            {
                var expected = fields.Where(words => words[1] == record.Key).Select(words => FieldName(words[2])).ToList();
                if (record.Value.Type == typeof(SentPacketData))
                {
                    expected.Add("Bits");
                }
                var declared = record.Value.Type.GetFields(BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic)
                    .Select(field => field.Name);
                CollectionAssert.AreEquivalent(expected, declared, record.Key + ": the binding's fields");
            }
        }

        [Test]
        public void EveryBitFieldHasTheWordAndBitsOfC()
        {
            var bits = Items("bits");
            CollectionAssert.AreEquivalent(BitFields.Keys, bits.Select(words => words[2]));
            foreach (string[] words in bits)
            {
                Assert.AreEqual("orrim_sent_packet_data_t", words[1]);
                SentPacketData probe = BitFields[words[2]]();
                byte* record = (byte*)&probe;
                int wordOffset = -1, first = 0, width = 0;
                for (int offset = 0; offset + 4 <= sizeof(SentPacketData); offset += 4)
                {
                    uint value = *(uint*)(record + offset);
                    if (value == 0)
                    {
                        continue;
                    }
                    wordOffset = offset;
                    while (((value >> first) & 1u) == 0)
                    {
                        ++first;
                    }
                    while (first + width < 32 && ((value >> (first + width)) & 1u) != 0)
                    {
                        ++width;
                    }
                    break;
                }
                string what = words[1] + "." + words[2];
                Assert.AreEqual(int.Parse(words[3]), wordOffset, what + ": word offset");
                Assert.AreEqual(int.Parse(words[4]), first, what + ": first bit");
                Assert.AreEqual(int.Parse(words[5]), width, what + ": width");
            }
            Assert.AreEqual(8, (int)Marshal.OffsetOf(typeof(SentPacketData), "Bits"));

            // The two accessors keep to their bits.
            var entry = new SentPacketData { PacketBytes = 0x7FFFFFFF, Acked = true };
            Assert.AreEqual(uint.MaxValue, entry.Bits);
            entry.Acked = false;
            Assert.AreEqual(0x7FFFFFFFu, entry.PacketBytes);
            entry.PacketBytes = 1500;
            entry.Acked = true;
            Assert.AreEqual((1500u << 1) | 1u, entry.Bits);
        }

        private static decimal ValueOf(object value)
        {
            if (value is Enum)
            {
                value = Convert.ChangeType(value, Enum.GetUnderlyingType(value.GetType()));
            }
            return Convert.ToDecimal(value, CultureInfo.InvariantCulture);
        }

        [Test]
        public void EveryConstantHasTheValueOfC()
        {
            var constants = Items("constant");
            foreach (string[] words in constants)
            {
                object value;
                Assert.IsTrue(Constants.TryGetValue(words[1], out value), "the binding lacks " + words[1]);
                Assert.AreEqual(decimal.Parse(words[2], CultureInfo.InvariantCulture), ValueOf(value), words[1]);
            }

            // The enumerations hold the constants above and nothing else.
            foreach (Type type in Constants.Values.Select(value => value.GetType()).Where(type => type.IsEnum).Distinct())
            {
                CollectionAssert.AreEquivalent(Enum.GetValues(type),
                                               Constants.Values.Where(value => value.GetType() == type), type.Name);
            }

            // And the binding has no constant that the headers lack.
            var listed = new HashSet<string>(constants.Select(words => words[1]));
            foreach (string name in Constants.Keys)
            {
                Assert.IsTrue(listed.Contains(name), name + " is no constant of the headers");
            }
        }

        // The result codes spelled as the library names them.
        [Test]
        public void EveryResultCodeHasTheNameOfItsMacro()
        {
            foreach (var constant in Constants.Where(pair => pair.Value is MessagesResult))
            {
                Assert.AreEqual(constant.Key, MessageChannels.ResultName((MessagesResult)constant.Value));
            }
            Assert.AreEqual("unknown result", MessageChannels.ResultName((MessagesResult)(-99)));
        }

        [Test]
        public void TheVersionStringIsTheConstant()
        {
            string[] line = Items("string").Single(words => words[1] == "ORRIM_VERSION_STRING");
            Assert.AreEqual(line[2], Library.VersionString);
        }
    }
}
