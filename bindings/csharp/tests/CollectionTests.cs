// Collections while the library holds the binding's callbacks: handlers
// made in helper methods (nothing else refers to them), full collections
// between ticks and inside handlers; objects dropped without Dispose are
// destroyed by their finalizers, exactly once.

using System;
using System.Collections.Generic;
using System.Runtime.CompilerServices;
using System.Threading;
using NUnit.Framework;

namespace Orrim.Tests
{
    [TestFixture]
    public class CollectionTests
    {
        private sealed class Tally
        {
            public int Delivered;
            public int Acked;
            public int Connected;
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static MessagesPair Messages(double time, Tally tally)
        {
            var pair = new MessagesPair(time, drop: number => number % 5 == 4);
            pair.Bob.MessageReceived += (channel, id, data) =>
            {
                ++tally.Delivered;
                GC.Collect(); // inside a callback, the library's frames below
            };
            pair.Alice.MessageAcked += (channel, id) => ++tally.Acked;
            return pair;
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static ConnectionsPair Connections(double time, Tally tally)
        {
            var pair = new ConnectionsPair(time);
            pair.Server.Connected += connection =>
            {
                ++tally.Connected;
                GC.Collect();
                GC.WaitForPendingFinalizers();
            };
            return pair;
        }

        [Test]
        public void HandlersSurviveCollectionsBetweenAndDuringTicks()
        {
            double time = 1.0;
            var tally = new Tally();
            using (var endpoints = new EndpointPair(time))
            using (var messages = Messages(time, tally))
            using (var connections = Connections(time, tally))
            {
                Connection connection = connections.Client.Connect(ConnectionsPair.ServerAddress, time);
                for (int tick = 0; tick < 200; ++tick)
                {
                    time += 0.016;
                    Collect.Everything();
                    endpoints.Tick(time);
                    endpoints.Alice.SendPacket(new byte[tick % 3 == 0 ? 2500 : 50]);
                    if (tick < 50)
                    {
                        messages.Alice.Send(0, new byte[] { (byte)tick });
                    }
                    Collect.Everything();
                    messages.Tick(time);
                    if (connection.IsOpen && connection.State == ConnectionState.Connected && tick % 10 == 0)
                    {
                        connection.Send(0, new byte[] { 1 });
                    }
                    connections.Tick(time);
                }
                for (int settle = 0; settle < 2; ++settle)
                {
                    time += 0.016;
                    Collect.Everything();
                    endpoints.Tick(time);
                }
                Assert.AreEqual(200, endpoints.BobReceived.Count);
                Assert.AreEqual(200, endpoints.AliceAcked.Count);
                Assert.AreEqual(50, tally.Delivered);
                Assert.AreEqual(50, tally.Acked);
                Assert.AreEqual(1, tally.Connected);
                Assert.That(connections.ServerReceived.Count, Is.GreaterThan(10));
            }
        }

        public enum Kind
        {
            Endpoint,
            Messages,
            Connections,
        }

        // Made and dropped on a thread of their own, so that no register or
        // stack slot of the test's thread still refers to them.
        private static void MakeAndDrop(Kind kind, bool dispose)
        {
            Exception failure = null;
            var thread = new Thread(() =>
            {
                try
                {
                    MakeAndDropHere(kind, dispose);
                }
                catch (Exception exception)
                {
                    failure = exception;
                }
            });
            thread.Start();
            thread.Join();
            if (failure != null)
            {
                throw new AssertionException("on the thread that made them: " + failure.Message, failure);
            }
        }

        private static void MakeAndDropHere(Kind kind, bool dispose)
        {
            Func<EndpointConfig, EndpointConfig> counted = CountingAllocator.Use;
            IDisposable made;
            switch (kind)
            {
                case Kind.Endpoint:
                    var endpoints = new EndpointPair(1.0, counted);
                    endpoints.Alice.SendPacket(new byte[3000]);
                    endpoints.Tick(1.1);
                    made = endpoints;
                    break;
                case Kind.Messages:
                    var messages = new MessagesPair(1.0, configure: counted);
                    messages.Alice.Send(0, new byte[3000]);
                    messages.Tick(1.1);
                    made = messages;
                    break;
                default:
                    var connections = new ConnectionsPair(1.0, configure: counted);
                    connections.Client.Connect(ConnectionsPair.ServerAddress, 1.0);
                    connections.TickUntil(1.0, () => connections.Events.Count == 2);
                    Assert.AreEqual(2, connections.Events.Count, "connected");
                    made = connections;
                    break;
            }
            Assert.That(CountingAllocator.Outstanding, Is.GreaterThan(0));
            if (dispose)
            {
                made.Dispose();
                made.Dispose();
            }
        }

        // A connected server and client, dropped on a thread of their own;
        // what each sends after that is counted on the returned wires.
        private static Wire[] ConnectAndDrop()
        {
            Wire[] wires = null;
            var thread = new Thread(() =>
            {
                var pair = new ConnectionsPair(1.0);
                pair.Client.Connect(ConnectionsPair.ServerAddress, 1.0);
                pair.TickUntil(1.0, () => pair.Events.Count == 2);
                if (pair.Events.Count == 2)
                {
                    wires = new[] { pair.ToClient, pair.ToServer };
                }
            });
            thread.Start();
            thread.Join();
            Assert.IsNotNull(wires, "connected");
            return wires;
        }

        [Test]
        public void ADroppedServerAndClientStillSendTheirDisconnects()
        {
            Wire[] wires = ConnectAndDrop();
            int[] before = { wires[0].Sent, wires[1].Sent };
            Collect.Everything();
            int copies = ConnectionsConfig.CreateDefault().DisconnectCopies;
            Assert.AreEqual(before[0] + copies, wires[0].Sent, "the server's destroy, by its finalizer");
            Assert.AreEqual(before[1] + copies, wires[1].Sent, "the client's destroy, by its finalizer");
        }

        [TestCase(Kind.Endpoint, false)]
        [TestCase(Kind.Endpoint, true)]
        [TestCase(Kind.Messages, false)]
        [TestCase(Kind.Messages, true)]
        [TestCase(Kind.Connections, false)]
        [TestCase(Kind.Connections, true)]
        public void EveryBlockIsFreedOnceByDisposeOrByTheFinalizer(Kind kind, bool dispose)
        {
            Collect.Everything();
            int baseline = CountingAllocator.Outstanding;
            MakeAndDrop(kind, dispose);
            if (dispose)
            {
                Assert.AreEqual(baseline, CountingAllocator.Outstanding, "freed by Dispose");
            }
            Collect.Everything();
            Assert.AreEqual(baseline, CountingAllocator.Outstanding, "freed once, and only once");
        }
    }
}
