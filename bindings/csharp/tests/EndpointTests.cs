// Two endpoints over an in-memory link: payloads, fragments, acks and the
// statistics read back.

using System;
using System.Collections.Generic;
using System.Linq;
using NUnit.Framework;

namespace Orrim.Tests
{
    [TestFixture]
    public class EndpointTests
    {
        private const double Tick = 0.010; // s

        private static byte[] Payload(int bytes, int seed)
        {
            var payload = new byte[bytes];
            for (int i = 0; i < bytes; ++i)
            {
                payload[i] = (byte)(seed * 31 + i * 7);
            }
            return payload;
        }

        // Up to fragment_threshold (1024) in one datagram, above it in
        // 1024-byte fragments, up to max_packet_size (16384: 16 fragments).
        private static readonly int[] Sizes = { 0, 1, 100, 1024, 1025, 4000, 16384 };

        private static int Fragments(int bytes)
        {
            return bytes <= 1024 ? 0 : (bytes + 1023) / 1024;
        }

        [Test]
        public void PayloadsArriveWholeAndAreAcknowledged()
        {
            double time = 100.0;
            // Small tables, so that the loss and bandwidth windows (the older
            // half of a table) fill within the test's 21 payloads.
            Func<EndpointConfig, EndpointConfig> small = config =>
            {
                config.SentPacketsBufferSize = 16;
                config.ReceivedPacketsBufferSize = 16;
                return config;
            };
            using (var pair = new EndpointPair(time, small))
            {
                var sent = new List<byte[]>();
                var sequences = new List<ushort>();
                for (int round = 0; round < 3; ++round)
                {
                    foreach (int size in Sizes)
                    {
                        time += Tick;
                        pair.Tick(time);
                        byte[] payload = Payload(size, sent.Count);
                        sequences.Add(pair.Alice.Statistics.NextPacketSequence);
                        pair.Alice.SendPacket(payload);
                        sent.Add(payload);
                    }
                }
                for (int settle = 0; settle < 4; ++settle)
                {
                    time += Tick;
                    pair.Tick(time);
                }

                Assert.AreEqual(sent.Count, pair.BobReceived.Count, "payloads delivered");
                for (int i = 0; i < sent.Count; ++i)
                {
                    CollectionAssert.AreEqual(sent[i], pair.BobReceived[i], "payload " + i);
                }
                CollectionAssert.AreEqual(Enumerable.Range(0, sent.Count).Select(i => (ushort)i), sequences);
                CollectionAssert.AreEquivalent(sequences, pair.AliceAcked, "every sequence acknowledged once");

                EndpointStatistics alice = pair.Alice.Statistics, bob = pair.Bob.Statistics;
                int fragments = sent.Sum(payload => Fragments(payload.Length));
                Assert.AreEqual((ulong)sent.Count, alice[EndpointCounter.PacketsSent]);
                Assert.AreEqual((ulong)sent.Count, alice[EndpointCounter.PacketsAcked]);
                Assert.AreEqual((ulong)fragments, alice[EndpointCounter.FragmentsSent]);
                Assert.AreEqual((ulong)fragments, bob[EndpointCounter.FragmentsReceived]);
                Assert.AreEqual((ulong)pair.BobAnswers, bob[EndpointCounter.PacketsSent]);
                Assert.AreEqual((ulong)pair.BobAnswers, alice[EndpointCounter.PacketsReceived]);
                foreach (EndpointCounter counter in new[] { EndpointCounter.PacketsStale, EndpointCounter.PacketsInvalid,
                                                            EndpointCounter.PacketsDuplicate, EndpointCounter.FragmentsInvalid })
                {
                    Assert.AreEqual(0UL, alice[counter] + bob[counter], counter.ToString());
                }

                // Alice sends in one tick; bob answers when it arrives a tick
                // later, and the answer reaches alice the tick after: 20 ms.
                Assert.AreEqual(20.0f, alice.RttMin, 0.01f, "rtt_min");
                Assert.AreEqual(20.0f, alice.RttMax, 0.01f, "rtt_max");
                Assert.AreEqual(20.0f, alice.RttAvg, 0.01f, "rtt_avg");
                Assert.That(alice.Rtt, Is.GreaterThan(0.0f).And.LessThanOrEqualTo(20.01f), "smoothed rtt");
                Assert.AreEqual(0.0f, alice.JitterMaxVsMinRtt, 0.01f, "jitter");
                Assert.AreEqual(0.0f, alice.PacketLoss, "packet loss");
                Assert.That(alice.SentBandwidthKbps, Is.GreaterThan(0.0f));
                Assert.That(alice.AckedBandwidthKbps, Is.GreaterThan(0.0f));
                Assert.That(bob.ReceivedBandwidthKbps, Is.GreaterThan(0.0f));

                // The record's public fields, read through the pointer, say the same.
                EndpointRecord record = alice.ReadRecord();
                Assert.AreEqual("alice", record.Config.GetName());
                Assert.AreEqual(1024, record.Config.FragmentThreshold);
                Assert.AreEqual(16, record.Config.SentPacketsBufferSize);
                Assert.AreEqual(time, record.Time);
                Assert.AreEqual(alice.NextPacketSequence, record.Sequence);
                Assert.AreEqual(alice.Rtt, record.Rtt);
                Assert.AreEqual(alice.RttAvg, record.RttAvg);
                Assert.AreEqual(alice.SentBandwidthKbps, record.SentBandwidthKbps);
                Assert.AreEqual(0, record.NumAcks);
                ulong[] counters = alice.GetCounters();
                unsafe
                {
                    for (int i = 0; i < Endpoint.CounterCount; ++i)
                    {
                        Assert.AreEqual(counters[i], record.Counters[i], "counter " + i);
                    }
                }
            }
        }

        [Test]
        public void RefusedPayloadsAreCounted()
        {
            using (var pair = new EndpointPair(1.0))
            {
                pair.Alice.SendPacket(new byte[16385]); // above max_packet_size
                Assert.AreEqual(0, pair.ToBob.Sent, "nothing transmitted");
                Assert.AreEqual(0, pair.Alice.Statistics.NextPacketSequence, "no sequence used");
                Assert.AreEqual(1UL, pair.Alice.Statistics[EndpointCounter.PacketsTooLargeToSend]);

                pair.Bob.ReceivePacket(ReadOnlySpan<byte>.Empty);
                pair.Bob.ReceivePacket(new byte[] { 0 }); // a regular packet's prefix, no header
                Assert.AreEqual(2UL, pair.Bob.Statistics[EndpointCounter.PacketsReceived]);
                Assert.AreEqual(2UL, pair.Bob.Statistics[EndpointCounter.PacketsInvalid]);
                Assert.IsEmpty(pair.BobReceived);
            }
        }

        [Test]
        public void AProcessHandlerMayAnswerAtOnce()
        {
            var toServer = new Wire();
            var toClient = new Wire();
            var answers = new List<byte[]>();
            Endpoint server = null;
            using (var client = new Endpoint(EndpointPair.Config("client"), 1.0, (s, d) => toServer.Put(d),
                                             (sequence, payload) => { answers.Add(payload.ToArray()); return true; }))
            using (server = new Endpoint(EndpointPair.Config("server"), 1.0, (s, d) => toClient.Put(d),
                                         (sequence, payload) =>
                                         {
                                             byte[] answer = payload.ToArray();
                                             Array.Reverse(answer);
                                             server.SendPacket(answer); // inside the server's receive
                                             return true;
                                         }))
            {
                client.SendPacket(new byte[] { 1, 2, 3 });
                client.SendPacket(Payload(3000, 5));
                toServer.Deliver(datagram => server.ReceivePacket(datagram));
                Assert.AreEqual(1 + 3, toClient.Sent, "answered inside the receives: one datagram, three fragments");
                toClient.Deliver(datagram => client.ReceivePacket(datagram));
                Assert.AreEqual(2, answers.Count);
                CollectionAssert.AreEqual(new byte[] { 3, 2, 1 }, answers[0]);
                CollectionAssert.AreEqual(Payload(3000, 5).Reverse(), answers[1]);
                CollectionAssert.AreEqual(new ushort[] { 0 }, client.GetAcks(), "the answer to the second acknowledges the first");
            }
        }

        [Test]
        public void AHandlersExceptionReachesTheCallerAndRefusesThePayload()
        {
            var wire = new Wire();
            int offered = 0;
            using (var sender = new Endpoint(EndpointPair.Config("sender"), 1.0, (s, d) => wire.Put(d), null))
            using (var receiver = new Endpoint(EndpointPair.Config("receiver"), 1.0, (s, d) => { },
                                               (sequence, payload) =>
                                               {
                                                   if (++offered == 1)
                                                   {
                                                       throw new InvalidOperationException("not now");
                                                   }
                                                   return true;
                                               }))
            {
                sender.SendPacket(new byte[] { 42 });
                byte[] datagram = null;
                wire.Deliver(d => datagram = d);
                var thrown = Assert.Throws<InvalidOperationException>(() => receiver.ReceivePacket(datagram));
                Assert.AreEqual("not now", thrown.Message);
                receiver.ReceivePacket(datagram); // refused, so offered again
                Assert.AreEqual(2, offered);
                Assert.AreEqual(0UL, receiver.Statistics[EndpointCounter.PacketsDuplicate]);
            }
        }

        [Test]
        public void ADisposeFromATransmitHandlerEndsTheSendAndDestroysOnce()
        {
            int baseline = CountingAllocator.Outstanding;
            int transmitted = 0;
            Endpoint endpoint = null;
            endpoint = new Endpoint(CountingAllocator.Use(EndpointPair.Config("short-lived")), 1.0,
                                    (sequence, datagram) =>
                                    {
                                        ++transmitted;
                                        endpoint.Dispose();
                                        endpoint.Dispose();
                                    },
                                    null);
            Assert.That(CountingAllocator.Outstanding, Is.GreaterThan(baseline));
            endpoint.SendPacket(new byte[5000]); // five fragments
            Assert.AreEqual(1, transmitted, "no fragment after the dispose");
            Assert.IsTrue(endpoint.IsDisposed);
            Assert.AreEqual(baseline, CountingAllocator.Outstanding, "destroyed when the send returned");
            Assert.Throws<ObjectDisposedException>(() => endpoint.Update(2.0));
            Assert.Throws<ObjectDisposedException>(() => { float rtt = endpoint.Statistics.Rtt; });
        }
    }
}
