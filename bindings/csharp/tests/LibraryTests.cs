// The library frame: version, the log handler, refused creations, the
// assertion hook.

using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using NUnit.Framework;

namespace Orrim.Tests
{
    [TestFixture]
    public class LibraryTests
    {
        private readonly List<KeyValuePair<LogLevel, string>> logged = new List<KeyValuePair<LogLevel, string>>();

        [SetUp]
        public void CaptureTheLog()
        {
            logged.Clear();
            Library.SetLogHandler((level, text) => logged.Add(new KeyValuePair<LogLevel, string>(level, text)));
            Library.SetLogLevel(LogLevel.Error);
        }

        [TearDown]
        public void RestoreTheLog()
        {
            Library.SetLogLevel(LogLevel.None);
            Library.SetLogHandler(null);
        }

        [Test]
        public void TheLoadedLibraryIsTheVersionOfTheBinding()
        {
            Assert.AreEqual(Library.VersionNumber, Library.LoadedVersionNumber);
            Assert.AreEqual(Library.VersionString, Library.LoadedVersionString);
            Assert.AreEqual(Library.InitOk, Library.Init());
            Library.Term();
        }

        public enum Kind
        {
            Endpoint,
            Messages,
            Server,
            Client,
        }

        private static void Create(Kind kind, EndpointConfig endpoint, MessagesConfig messages,
                                   ConnectionsConfig connections, double time)
        {
            switch (kind)
            {
                case Kind.Endpoint:
                    new Endpoint(endpoint, time, (s, d) => { }, (s, d) => true).Dispose();
                    break;
                case Kind.Messages:
                    new MessageChannels(endpoint, messages, time, (s, d) => { }).Dispose();
                    break;
                case Kind.Server:
                    new Server(connections, time, (a, d) => { }, endpoint, messages).Dispose();
                    break;
                case Kind.Client:
                    new Client(connections, time, (a, d) => { }, endpoint, messages).Dispose();
                    break;
            }
        }

        private delegate void Spoil(ref EndpointConfig endpoint, ref MessagesConfig messages,
                                    ref ConnectionsConfig connections, ref double time);

        private static readonly Dictionary<string, Spoil> Spoils = new Dictionary<string, Spoil>
        {
            { "fragment size 0", (ref EndpointConfig e, ref MessagesConfig m, ref ConnectionsConfig c, ref double t) => e.FragmentSize = 0 },
            { "name without NUL", NameWithoutNul },
            { "time NaN", (ref EndpointConfig e, ref MessagesConfig m, ref ConnectionsConfig c, ref double t) => t = double.NaN },
            { "ack buffer 32", (ref EndpointConfig e, ref MessagesConfig m, ref ConnectionsConfig c, ref double t) => e.AckBufferSize = 32 },
            { "no channel", (ref EndpointConfig e, ref MessagesConfig m, ref ConnectionsConfig c, ref double t) => m.NumChannels = 0 },
            { "no client", (ref EndpointConfig e, ref MessagesConfig m, ref ConnectionsConfig c, ref double t) => c.MaxClients = 0 },
            { "keepalive past timeout", (ref EndpointConfig e, ref MessagesConfig m, ref ConnectionsConfig c, ref double t) => c.KeepaliveMs = c.TimeoutMs },
        };

        private static unsafe void NameWithoutNul(ref EndpointConfig endpoint, ref MessagesConfig messages,
                                                  ref ConnectionsConfig connections, ref double time)
        {
            fixed (byte* name = endpoint.Name)
            {
                for (int i = 0; i < Endpoint.MaxNameBytes; ++i)
                {
                    name[i] = (byte)'x';
                }
            }
        }

        [TestCase(Kind.Endpoint, "fragment size 0", "fragment_size")]
        [TestCase(Kind.Endpoint, "name without NUL", "name")]
        [TestCase(Kind.Endpoint, "time NaN", "nan is not finite")]
        [TestCase(Kind.Messages, "ack buffer 32", "ack_buffer_size")]
        [TestCase(Kind.Messages, "no channel", "num_channels")]
        [TestCase(Kind.Server, "no client", "max_clients")]
        [TestCase(Kind.Client, "keepalive past timeout", "keepalive_ms")]
        public void ARefusedCreationThrowsWhatTheLogSays(Kind kind, string spoil, string expected)
        {
            EndpointConfig endpoint = CountingAllocator.Use(EndpointConfig.CreateDefault());
            MessagesConfig messages = MessagesConfig.CreateDefault();
            ConnectionsConfig connections = ConnectionsConfig.CreateDefault();
            double time = 1.0;
            Spoils[spoil](ref endpoint, ref messages, ref connections, ref time);
            int baseline = CountingAllocator.Outstanding;

            var thrown = Assert.Throws<OrrimException>(() => Create(kind, endpoint, messages, connections, time));

            Assert.AreEqual(1, logged.Count, "one message: " + string.Join(" | ", logged.Select(m => m.Value)));
            Assert.AreEqual(LogLevel.Error, logged[0].Key);
            StringAssert.Contains(expected, logged[0].Value);
            StringAssert.Contains(logged[0].Value.TrimEnd('\n'), thrown.Message, "the exception tells the logged reason");
            Assert.AreEqual(baseline, CountingAllocator.Outstanding, "nothing left allocated");
        }

        [Test]
        public void TheLevelFiltersAndANullHandlerStopsTheMessages()
        {
            EndpointConfig refused = EndpointConfig.CreateDefault();
            refused.FragmentSize = 0;

            Library.SetLogLevel(LogLevel.None);
            var thrown = Assert.Throws<OrrimException>(() => new Endpoint(refused, 1.0, null, null));
            Assert.IsEmpty(logged);
            StringAssert.Contains("Library.SetLogHandler", thrown.Message, "says where the reason is");

            // Debug takes routine rejections too: a datagram of no header.
            Library.SetLogLevel(LogLevel.Debug);
            using (var endpoint = new Endpoint(EndpointConfig.CreateDefault(), 1.0, null, (s, d) => true))
            {
                endpoint.ReceivePacket(new byte[] { 0xFF });
            }
            Assert.That(logged.Count, Is.GreaterThan(0));
            Assert.IsTrue(logged.All(message => message.Key == LogLevel.Debug));
            StringAssert.StartsWith("[endpoint] ", logged[0].Value, "tagged with the endpoint's name");

            logged.Clear();
            Library.SetLogHandler(null);
            Library.SetLogLevel(LogLevel.Error);
            Library.SetLogLevel(LogLevel.None); // nothing reaches the standard output either
            Assert.Throws<OrrimException>(() => new Endpoint(refused, 1.0, null, null));
            Assert.IsEmpty(logged);
        }

        [Test]
        public void AHandlersExceptionReachesTheCaller()
        {
            Library.SetLogHandler((level, text) => { throw new InvalidOperationException("from the log: " + text); });
            EndpointConfig refused = EndpointConfig.CreateDefault();
            refused.FragmentSize = 0;
            var thrown = Assert.Throws<InvalidOperationException>(() => new Endpoint(refused, 1.0, null, null));
            StringAssert.Contains("fragment_size", thrown.Message);
        }

        // The hook is a variable the library never calls: read it the way a
        // C program calls through it.
        [DllImport("libdl.so.2")]
        private static extern IntPtr dlopen(string file, int mode);

        [DllImport("libdl.so.2")]
        private static extern IntPtr dlsym(IntPtr handle, string name);

        private static Native.AssertFunction Hook()
        {
            IntPtr library = dlopen("liborrim.so.1", 1 /* RTLD_LAZY */);
            Assert.AreNotEqual(IntPtr.Zero, library, "dlopen liborrim.so.1");
            IntPtr variable = dlsym(library, "orrim_assert_function");
            Assert.AreNotEqual(IntPtr.Zero, variable, "dlsym orrim_assert_function");
            IntPtr function = Marshal.ReadIntPtr(variable);
            Assert.AreNotEqual(IntPtr.Zero, function);
            return (Native.AssertFunction)Marshal.GetDelegateForFunctionPointer(function, typeof(Native.AssertFunction));
        }

        [Test]
        public void TheAssertHookTakesTheFailure()
        {
            string seen = null;
            Library.SetAssertHandler((condition, function, file, line) => seen = condition + "|" + function + "|" + file + "|" + line);
            try
            {
                IntPtr condition = Marshal.StringToHGlobalAnsi("bytes > 0");
                IntPtr function = Marshal.StringToHGlobalAnsi("send");
                IntPtr file = Marshal.StringToHGlobalAnsi("game.c");
                Hook()(condition, function, file, 42);
                Marshal.FreeHGlobal(condition);
                Marshal.FreeHGlobal(function);
                Marshal.FreeHGlobal(file);
                Assert.AreEqual("bytes > 0|send|game.c|42", seen);
            }
            finally
            {
                Library.SetAssertHandler(null);
            }
            Assert.IsNotNull(Hook(), "the default handler is back");
        }
    }
}
