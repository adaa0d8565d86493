// What the tests share: the files the build gives them, an in-memory link,
// and an allocator that counts the blocks it holds.

using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using NUnit.Framework;

namespace Orrim.Tests
{
    internal static class Inputs
    {
        public static string File(string variable)
        {
            string path = Environment.GetEnvironmentVariable(variable);
            if (string.IsNullOrEmpty(path) || !System.IO.File.Exists(path))
            {
                Assert.Fail(variable + " names no file (" + path + "): run the tests through ctest");
            }
            return path;
        }

        public static string[] Lines(string variable)
        {
            return System.IO.File.ReadAllLines(File(variable));
        }

        private static string headerText;

        /// <summary>The three public headers, one after the other
        /// (ORRIM_INCLUDE_DIR).</summary>
        public static string HeaderText()
        {
            if (headerText == null)
            {
                string include = Environment.GetEnvironmentVariable("ORRIM_INCLUDE_DIR");
                Assert.IsNotNull(include, "ORRIM_INCLUDE_DIR is not set: run the tests through ctest");
                headerText = string.Concat(new[] { "orrim.h", "orrim_messages.h", "orrim_connections.h" }
                                               .Select(name => System.IO.File.ReadAllText(Path.Combine(include, name))));
            }
            return headerText;
        }

        /// <summary>max_packet_size -> MaxPacketSize.</summary>
        public static string PascalCase(string cName)
        {
            return string.Concat(cName.Split('_').Select(word => char.ToUpperInvariant(word[0]) + word.Substring(1)));
        }
    }

    /// <summary>Datagrams in flight one way, with an optional loss pattern:
    /// the transmit handler of one side puts them in, the test hands them to
    /// the other side.</summary>
    internal sealed class Wire
    {
        private readonly Queue<byte[]> datagrams = new Queue<byte[]>();
        private readonly Func<int, bool> drop;
        private int sent;

        public Wire(Func<int, bool> drop = null)
        {
            this.drop = drop;
        }

        public int Sent => sent;

        public void Put(ReadOnlySpan<byte> datagram)
        {
            int number = sent++;
            if (drop == null || !drop(number))
            {
                datagrams.Enqueue(datagram.ToArray());
            }
        }

        /// <summary>Hands every datagram now in flight to
        /// <paramref name="receive"/> (not those its answers add).</summary>
        public void Deliver(Action<byte[]> receive)
        {
            for (int count = datagrams.Count; count > 0; --count)
            {
                receive(datagrams.Dequeue());
            }
        }

        public void Clear()
        {
            datagrams.Clear();
        }
    }

    /// <summary>An allocator for an endpoint configuration that counts the
    /// blocks it has handed out and not yet been given back.</summary>
    internal static unsafe class CountingAllocator
    {
        private static readonly Native.AllocateFunction allocate = Allocate;
        private static readonly Native.FreeFunction free = Free;
        private static int outstanding;
        private static int allocations;

        public static int Outstanding => Volatile.Read(ref outstanding);
        public static int Allocations => Volatile.Read(ref allocations);

        public static EndpointConfig Use(EndpointConfig config)
        {
            config.AllocateFunction = Marshal.GetFunctionPointerForDelegate(allocate);
            config.FreeFunction = Marshal.GetFunctionPointerForDelegate(free);
            return config;
        }

        private static IntPtr Allocate(IntPtr context, ulong bytes)
        {
            IntPtr block = Marshal.AllocHGlobal(new IntPtr((long)Math.Max(bytes, 1UL)));
            Interlocked.Increment(ref outstanding);
            Interlocked.Increment(ref allocations);
            return block;
        }

        private static void Free(IntPtr context, IntPtr pointer)
        {
            if (pointer != IntPtr.Zero)
            {
                Interlocked.Decrement(ref outstanding);
                Marshal.FreeHGlobal(pointer);
            }
        }
    }

    internal static class Collect
    {
        /// <summary>A full collection with the finalizers run, twice, so
        /// that what the first pass finalized is gone too.</summary>
        public static void Everything()
        {
            for (int pass = 0; pass < 2; ++pass)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
        }
    }
    /// <summary>Two endpoints, alice and bob, over two wires. Bob keeps every
    /// payload he receives and answers, in each tick that brought him some,
    /// with a 4-byte payload that acknowledges them.</summary>
    internal sealed class EndpointPair : IDisposable
    {
        public readonly Wire ToBob = new Wire();
        public readonly Wire ToAlice = new Wire();
        public readonly List<byte[]> BobReceived = new List<byte[]>();
        public readonly List<ushort> AliceAcked = new List<ushort>();
        public readonly Endpoint Alice;
        public readonly Endpoint Bob;

        public EndpointPair(double time, Func<EndpointConfig, EndpointConfig> configure = null)
        {
            configure = configure ?? (same => same);
            Alice = new Endpoint(configure(Config("alice")), time, (sequence, datagram) => ToBob.Put(datagram),
                                 (sequence, payload) => true);
            Bob = new Endpoint(configure(Config("bob")), time, (sequence, datagram) => ToAlice.Put(datagram),
                               (sequence, payload) =>
                               {
                                   BobReceived.Add(payload.ToArray());
                                   return true;
                               });
        }

        public static EndpointConfig Config(string name)
        {
            EndpointConfig config = EndpointConfig.CreateDefault();
            config.SetName(name);
            return config;
        }

        /// <summary>Both sides take the time, then what was sent to them;
        /// alice's acks are collected.</summary>
        public void Tick(double time)
        {
            Alice.Update(time);
            Bob.Update(time);
            int received = BobReceived.Count;
            ToBob.Deliver(datagram => Bob.ReceivePacket(datagram));
            ToAlice.Deliver(datagram => Alice.ReceivePacket(datagram));
            AliceAcked.AddRange(Alice.GetAcks());
            Alice.ClearAcks();
            Bob.ClearAcks();
            if (BobReceived.Count > received)
            {
                Bob.SendPacket(new byte[] { 1, 2, 3, 4 });
                ++BobAnswers;
            }
        }

        public int BobAnswers;

        public void Dispose()
        {
            Alice.Dispose();
            Bob.Dispose();
        }
    }

    /// <summary>Two message objects over two wires that may drop datagrams,
    /// keeping what each delivers and what it is told was acknowledged.</summary>
    internal sealed class MessagesPair : IDisposable
    {
        public struct Delivery
        {
            public int Channel;
            public ulong Id;
            public byte[] Data;
        }

        public readonly Wire ToBob;
        public readonly Wire ToAlice;
        public readonly List<Delivery> BobReceived = new List<Delivery>();
        public readonly List<ulong> AliceAcked = new List<ulong>();
        public readonly MessageChannels Alice;
        public readonly MessageChannels Bob;

        public MessagesPair(double time, Func<int, bool> drop = null, Func<EndpointConfig, EndpointConfig> configure = null)
        {
            configure = configure ?? (same => same);
            ToBob = new Wire(drop);
            ToAlice = new Wire(drop);
            MessagesConfig config = MessagesConfig.CreateDefault();
            Alice = new MessageChannels(configure(EndpointPair.Config("alice")), config, time,
                                        (sequence, datagram) => ToBob.Put(datagram));
            Bob = new MessageChannels(configure(EndpointPair.Config("bob")), config, time,
                                      (sequence, datagram) => ToAlice.Put(datagram));
            Bob.MessageReceived += (channel, id, data) =>
                BobReceived.Add(new Delivery { Channel = channel, Id = id, Data = data.ToArray() });
            Alice.MessageAcked += (channel, id) => AliceAcked.Add(id);
        }

        /// <summary>One tick of both sides: update, receive, flush.</summary>
        public void Tick(double time)
        {
            Alice.Update(time);
            Bob.Update(time);
            ToBob.Deliver(datagram => Bob.ReceivePacket(datagram, time));
            ToAlice.Deliver(datagram => Alice.ReceivePacket(datagram, time));
            Alice.Flush(time);
            Bob.Flush(time);
        }

        public void Dispose()
        {
            Alice.Dispose();
            Bob.Dispose();
        }
    }

    /// <summary>A server and a client over two wires, each datagram carried
    /// with the sender's address; the events are kept in order as text.</summary>
    internal sealed class ConnectionsPair : IDisposable
    {
        public static readonly byte[] ServerAddress = { 2, 0, 0x9c, 0x40, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0 };
        public static readonly byte[] ClientAddress = { 2, 0, 0xc3, 0x50, 127, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0 };

        public readonly Wire ToServer;
        public readonly Wire ToClient;
        public readonly List<string> Events = new List<string>();
        public readonly List<byte[]> ServerReceived = new List<byte[]>();
        public readonly List<byte[]> ClientReceived = new List<byte[]>();
        public readonly List<ulong> ClientAcked = new List<ulong>();
        public readonly Server Server;
        public readonly Client Client;

        public ConnectionsPair(double time, Func<int, bool> drop = null,
                               Func<ConnectionsConfig, ConnectionsConfig> configureClient = null,
                               Func<EndpointConfig, EndpointConfig> configure = null, RandomHandler random = null)
        {
            configure = configure ?? (same => same);
            ToServer = new Wire(drop);
            ToClient = new Wire(drop);
            ConnectionsConfig config = ConnectionsConfig.CreateDefault();
            config.ApplicationId = 0x0A11CE;
            Server = new Server(config, time, (address, datagram) =>
                                {
                                    CollectionAssert.AreEqual(ClientAddress, address.ToArray(), "the server sends to the client");
                                    ToClient.Put(datagram);
                                },
                                configure(EndpointPair.Config("server")), random: random);
            Client = new Client((configureClient ?? (c => c))(config), time, (address, datagram) =>
                                {
                                    CollectionAssert.AreEqual(ServerAddress, address.ToArray(), "the client sends to the server");
                                    ToServer.Put(datagram);
                                },
                                configure(EndpointPair.Config("client")), random: random);
            Server.Connected += connection => Events.Add("server connected");
            Client.Connected += connection => Events.Add("client connected");
            Server.Disconnected += (connection, reason) => Events.Add("server disconnected: " + reason);
            Client.Disconnected += (connection, reason) => Events.Add("client disconnected: " + reason);
            Server.MessageReceived += (connection, channel, id, data) => ServerReceived.Add(data.ToArray());
            Client.MessageReceived += (connection, channel, id, data) => ClientReceived.Add(data.ToArray());
            Client.MessageAcked += (connection, channel, id) => ClientAcked.Add(id);
        }

        public void Tick(double time)
        {
            Server.Update(time);
            Client.Update(time);
            ToServer.Deliver(datagram => Server.Receive(ClientAddress, datagram, time));
            ToClient.Deliver(datagram => Client.Receive(ServerAddress, datagram, time));
            Server.Flush(time);
            Client.Flush(time);
        }

        /// <summary>Ticks every 10 ms from <paramref name="time"/> until
        /// <paramref name="done"/> or the limit; returns the time reached.</summary>
        public double TickUntil(double time, Func<bool> done, int limit = 1000)
        {
            for (int tick = 0; tick < limit && !done(); ++tick)
            {
                time += 0.01;
                Tick(time);
            }
            return time;
        }

        public void Dispose()
        {
            Client.Dispose();
            Server.Dispose();
        }
    }
}
