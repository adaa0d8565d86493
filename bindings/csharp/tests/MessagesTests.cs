// Two message objects over a lossy in-memory link.

using System;
using System.Collections.Generic;
using System.Linq;
using NUnit.Framework;

namespace Orrim.Tests
{
    [TestFixture]
    public class MessagesTests
    {
        private const int Reliable = 0;   // the default channels
        private const int Unreliable = 1;

        private static byte[] Message(int number, int bytes)
        {
            var message = new byte[bytes];
            for (int i = 0; i < bytes; ++i)
            {
                message[i] = (byte)(number + i);
            }
            BitConverter.GetBytes(number).CopyTo(message, 0);
            return message;
        }

        [Test]
        public void TheReliableChannelDeliversInOrderOnceAndReportsEachAck()
        {
            double time = 10.0;
            // Every fourth datagram in each direction is lost.
            using (var pair = new MessagesPair(time, drop: number => number % 4 == 3))
            {
                var sent = new List<byte[]>();
                var ids = new List<ulong>();
                for (int tick = 0; tick < 600 && pair.AliceAcked.Count(id => (int)(id >> 56) == Reliable) < 40; ++tick)
                {
                    time += 0.016;
                    pair.Alice.Update(time);
                    pair.Bob.Update(time);
                    pair.ToBob.Deliver(datagram => pair.Bob.ReceivePacket(datagram, time));
                    pair.ToAlice.Deliver(datagram => pair.Alice.ReceivePacket(datagram, time));
                    if (sent.Count < 40)
                    {
                        // Mostly small, every tenth longer than one payload (sliced).
                        byte[] message = Message(sent.Count, sent.Count % 10 == 9 ? 3000 : 4 + sent.Count * 13);
                        ids.Add(pair.Alice.Send(Reliable, message));
                        sent.Add(message);
                        pair.Alice.Send(Unreliable, Message(-1, 8));
                    }
                    pair.Alice.Flush(time);
                    pair.Bob.Flush(time);
                }

                var reliable = pair.BobReceived.Where(d => d.Channel == Reliable).ToList();
                Assert.AreEqual(sent.Count, reliable.Count, "each reliable message delivered once");
                for (int i = 0; i < sent.Count; ++i)
                {
                    CollectionAssert.AreEqual(sent[i], reliable[i].Data, "message " + i + " in order");
                    Assert.AreEqual(ids[i], reliable[i].Id, "the id the send returned");
                }
                CollectionAssert.AreEquivalent(ids, pair.AliceAcked.Where(id => (int)(id >> 56) == Reliable),
                                               "each reliable id reported acknowledged once");
                var unreliable = pair.BobReceived.Where(d => d.Channel == Unreliable).ToList();
                Assert.That(unreliable.Count, Is.GreaterThan(0).And.LessThan(sent.Count), "some lost, never resent");
                Assert.IsTrue(unreliable.All(d => d.Id == MessageChannels.NoId));

                MessageStatistics alice = pair.Alice.Statistics, bob = pair.Bob.Statistics;
                Assert.That(alice.GetChannelCounter(Reliable, ChannelCounter.Resent), Is.GreaterThan(0UL));
                Assert.AreEqual((ulong)sent.Count, bob.GetChannelCounter(Reliable, ChannelCounter.Delivered));
                Assert.AreEqual((ulong)unreliable.Count, bob.GetChannelCounter(Unreliable, ChannelCounter.Delivered));
                Assert.That(alice[MessagesCounter.PacketsLost], Is.GreaterThan(0UL));
                Assert.AreEqual(0, alice.QueueDepth(Reliable), "nothing left unacknowledged");
                Assert.AreEqual(0, bob.Held(Reliable));
                Assert.IsFalse(alice.LinkLost);
                MessagesStats stats = alice.GetStats();
                Assert.That(stats.RttMs, Is.GreaterThan(0.0f));
                Assert.That(stats.LatestRttMs, Is.GreaterThan(0.0f));
                Assert.That(pair.Alice.EndpointStatistics.Rtt, Is.GreaterThan(0.0f));
                Assert.That(pair.Alice.EndpointStatistics[EndpointCounter.PacketsAcked], Is.GreaterThan(0UL));
            }
        }

        [TestCase(Reliable, 5, 4, 0, MessagesResult.Ok)]
        [TestCase(7, 5, 0, 0, MessagesResult.UnknownChannel)]
        [TestCase(Unreliable, 2000, 0, 1, MessagesResult.TooLarge)]
        [TestCase(Reliable, MessageChannels.DefaultMaxMessageBytes + 1, 0, 1, MessagesResult.TooLarge)]
        public void ASendIsQueuedOrRefused(int channel, int bytes, int queued, int refusedTooLarge, MessagesResult expected)
        {
            using (var pair = new MessagesPair(1.0))
            {
                ulong id;
                Assert.AreEqual(expected, pair.Alice.TrySend(channel, new byte[bytes], out id));
                MessageStatistics alice = pair.Alice.Statistics;
                Assert.AreEqual(queued == 0 ? 0 : 1, alice.QueueDepth(channel));
                if (channel < 2)
                {
                    Assert.AreEqual((ulong)refusedTooLarge, alice.GetChannelCounter(channel, ChannelCounter.RefusedTooLarge));
                }
                if (expected != MessagesResult.Ok)
                {
                    var thrown = Assert.Throws<MessageSendException>(() => pair.Alice.Send(channel, new byte[bytes]));
                    Assert.AreEqual(expected, thrown.Result);
                    StringAssert.Contains(MessageChannels.ResultName(expected), thrown.Message);
                }
            }
        }

        [Test]
        public void ANestedReceiveIsRefusedAndTheMessageStillArrives()
        {
            using (var pair = new MessagesPair(1.0))
            {
                bool? nested = null;
                pair.Bob.MessageReceived += (channel, id, data) => nested = pair.Bob.ReceivePacket(new byte[] { 0 }, 1.0);
                pair.Alice.Send(Reliable, Message(7, 16));
                pair.Alice.Flush(1.0);
                pair.ToBob.Deliver(datagram => Assert.IsTrue(pair.Bob.ReceivePacket(datagram, 1.01)));
                Assert.AreEqual(false, nested, "a receive inside a handler is refused");
                Assert.AreEqual(1, pair.BobReceived.Count);
                Assert.Throws<ArgumentOutOfRangeException>(() => pair.Bob.Statistics.GetChannelCounters(2));
            }
        }
    }
}
