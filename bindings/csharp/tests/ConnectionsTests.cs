// A server and a client over an in-memory link, addresses as opaque bytes.

using System;
using System.Linq;
using System.Text;
using NUnit.Framework;

namespace Orrim.Tests
{
    [TestFixture]
    public class ConnectionsTests
    {
        [Test]
        public void TheHandshakeCompletesMessagesGoBothWaysAndADisconnectReachesThePeer()
        {
            double time = 50.0;
            using (var pair = new ConnectionsPair(time))
            {
                Connection accepted = null;
                pair.Server.Connected += made => accepted = made;

                Connection connection = pair.Client.Connect(ConnectionsPair.ServerAddress, time);
                Assert.AreSame(connection, pair.Client.Connection);
                Assert.AreEqual(ConnectionState.Connecting, connection.State);
                ulong early = connection.Send(0, Encoding.UTF8.GetBytes("queued before the handshake"));

                time = pair.TickUntil(time, () => pair.Events.Count == 2);
                CollectionAssert.AreEqual(new[] { "server connected", "client connected" }, pair.Events);
                Assert.AreEqual(ConnectionState.Connected, connection.State);
                Assert.AreEqual(1, pair.Server.Count);
                Assert.AreSame(accepted, pair.Server.Find(ConnectionsPair.ClientAddress), "one object per connection");
                Assert.AreSame(accepted, pair.Server.Get(accepted.Index));
                CollectionAssert.AreEqual(ConnectionsPair.ClientAddress, accepted.Address);
                CollectionAssert.AreEqual(ConnectionsPair.ServerAddress, connection.Address);
                Assert.AreEqual(1UL, pair.Server[ConnectionsCounter.Connected]);
                Assert.AreEqual(1UL, pair.Server[ConnectionsCounter.ChallengesSent]);

                accepted.Send(0, Encoding.UTF8.GetBytes("welcome"));
                time = pair.TickUntil(time, () => pair.ClientAcked.Contains(early) && pair.ClientReceived.Count == 1);
                CollectionAssert.AreEqual(new[] { "queued before the handshake" },
                                          pair.ServerReceived.Select(Encoding.UTF8.GetString));
                CollectionAssert.AreEqual(new[] { "welcome" }, pair.ClientReceived.Select(Encoding.UTF8.GetString));
                CollectionAssert.Contains(pair.ClientAcked, early);
                Assert.AreEqual(1UL, connection.Statistics.GetChannelCounter(0, ChannelCounter.Acked));
                Assert.That(connection.EndpointStatistics[EndpointCounter.PacketsSent], Is.GreaterThan(0UL));

                connection.Close();
                Assert.IsFalse(connection.IsOpen);
                Assert.IsNull(pair.Client.Connection);
                Assert.Throws<ObjectDisposedException>(() => connection.Send(0, new byte[1]));
                pair.TickUntil(time, () => pair.Events.Count == 4);
                CollectionAssert.AreEqual(new[] { "server connected", "client connected",
                                                  "client disconnected: Closed", "server disconnected: ClosedByPeer" },
                                          pair.Events);
                Assert.IsFalse(accepted.IsOpen);
                Assert.AreEqual(0, pair.Server.Count);
                Assert.AreEqual("closed by peer", ConnectionHost.ReasonName(DisconnectReason.ClosedByPeer));
            }
        }

        public enum Refusal
        {
            ServerDenies,
            OtherApplication,
            ServerSilent,
        }

        [TestCase(Refusal.ServerDenies, DisconnectReason.Denied)]
        [TestCase(Refusal.OtherApplication, DisconnectReason.ApplicationMismatch)]
        [TestCase(Refusal.ServerSilent, DisconnectReason.TimedOut)]
        public void AFailedAttemptEndsWithItsReason(Refusal refusal, DisconnectReason reason)
        {
            double time = 3.0;
            using (var pair = new ConnectionsPair(
                       time, drop: refusal == Refusal.ServerSilent ? (Func<int, bool>)(number => true) : null,
                       configureClient: config =>
                       {
                           if (refusal == Refusal.OtherApplication)
                           {
                               config.ApplicationId += 1;
                           }
                           return config;
                       }))
            {
                byte[] asked = null;
                pair.Server.Accept = address =>
                {
                    asked = address.ToArray();
                    return refusal != Refusal.ServerDenies;
                };
                Connection connection = pair.Client.Connect(ConnectionsPair.ServerAddress, time);
                pair.TickUntil(time, () => pair.Events.Count > 0, limit: 700);
                CollectionAssert.AreEqual(new[] { "client disconnected: " + reason }, pair.Events);
                Assert.IsFalse(connection.IsOpen);
                Assert.AreEqual(0, pair.Server.Count);
                if (refusal == Refusal.ServerDenies)
                {
                    CollectionAssert.AreEqual(ConnectionsPair.ClientAddress, asked, "the filter saw the client");
                }
            }
        }

        [Test]
        public void TheProgramsRandomSourceServesTheHandshake()
        {
            var generator = new Random(7);
            int requests = 0;
            RandomHandler random = buffer =>
            {
                ++requests;
                for (int i = 0; i < buffer.Length; ++i)
                {
                    buffer[i] = (byte)generator.Next(256);
                }
                return true;
            };
            using (var pair = new ConnectionsPair(1.0, random: random))
            {
                int created = requests;
                Assert.That(created, Is.GreaterThan(0), "keys drawn at creation");
                pair.Client.Connect(ConnectionsPair.ServerAddress, 1.0);
                pair.TickUntil(1.0, () => pair.Events.Count == 2);
                CollectionAssert.AreEqual(new[] { "server connected", "client connected" }, pair.Events);
                Assert.That(requests, Is.GreaterThan(created), "a nonce and a session id");
            }

            var thrown = Assert.Throws<OrrimException>(
                () => new Server(ConnectionsConfig.CreateDefault(), 1.0, (a, d) => { }, random: buffer => false));
            StringAssert.Contains("orrim_connections_create_server", thrown.Message);
        }

        [Test]
        public void AConnectFromTheDisconnectedEventGivesTheNewConnection()
        {
            double time = 2.0;
            using (var pair = new ConnectionsPair(time))
            {
                int attempts = 0;
                pair.Server.Accept = address => ++attempts > 1;
                Connection first = pair.Client.Connect(ConnectionsPair.ServerAddress, time);
                Connection second = null;
                Connection connected = null;
                pair.Client.Connected += made => connected = made;
                pair.Client.Disconnected += (ended, reason) =>
                {
                    if (second == null)
                    {
                        Assert.AreSame(first, ended);
                        second = pair.Client.Connect(ConnectionsPair.ServerAddress, time);
                        Assert.AreNotSame(ended, second, "the client's one record is taken again");
                        Assert.IsFalse(ended.IsOpen, "the ended connection's record now holds the new one");
                        ended.Close(); // must not reach the new connection
                    }
                };
                time = pair.TickUntil(time, () => pair.Events.Count == 3);
                CollectionAssert.AreEqual(new[] { "client disconnected: Denied", "server connected", "client connected" },
                                          pair.Events);
                Assert.IsNotNull(second);
                Assert.IsTrue(second.IsOpen);
                Assert.AreSame(second, connected);
                Assert.AreSame(second, pair.Client.Connection);
                Assert.AreEqual(ConnectionState.Connected, second.State);
                Assert.IsFalse(first.IsOpen);
            }
        }

        [Test]
        public void ASecondConnectIsRefused()
        {
            using (var pair = new ConnectionsPair(1.0))
            {
                pair.Client.Connect(ConnectionsPair.ServerAddress, 1.0);
                Assert.Throws<OrrimException>(() => pair.Client.Connect(ConnectionsPair.ServerAddress, 1.0));
            }
        }
    }
}
