// The library frame: version, log level, log handler, assertion hook.

using System;
using System.Runtime.InteropServices;

namespace Orrim
{
    /// <summary>Receives a message the library prints: its level and text
    /// (a newline included when the message has one).</summary>
    public delegate void LogHandler(LogLevel level, string text);

    /// <summary>The assertion hook: the failed condition's text, the
    /// function, the file and the line.</summary>
    public delegate void AssertHandler(string condition, string function, string file, int line);

    /// <summary>Process-wide settings and the version.</summary>
    public static class Library
    {
        public const int VersionMajor = 1;
        public const int VersionMinor = 0;
        public const int VersionPatch = 0;
        /// <summary>major * 10000 + minor * 100 + patch, as the binding was
        /// written for; compare with <see cref="LoadedVersionNumber"/>.</summary>
        public const int VersionNumber = VersionMajor * 10000 + VersionMinor * 100 + VersionPatch;
        public const string VersionString = "1.0.0";
        /// <summary>ORRIM_OK: what <see cref="Init"/> returns.</summary>
        public const int InitOk = 1;
        /// <summary>Size of the formatting buffer of a message, NUL
        /// included: a message's text is at most one less.</summary>
        public const int LogBufferBytes = 4096;

        private static readonly Native.LogFunction logFunction = OnLog;
        private static readonly Native.AssertFunction assertFunction = OnAssert;
        private static readonly object gate = new object();
        private static volatile LogHandler logHandler;
        private static volatile AssertHandler assertHandler;
        [ThreadStatic] private static string lastError;

        /// <summary>The version of the library loaded.</summary>
        public static int LoadedVersionNumber
        {
            get { return Native.VersionNumber(); }
        }

        public static string LoadedVersionString
        {
            get { return Marshal.PtrToStringAnsi(Native.VersionString()); }
        }

        /// <summary>orrim_init: does nothing and returns ORRIM_OK.</summary>
        public static int Init()
        {
            return Native.Init();
        }

        public static void Term()
        {
            Native.Term();
        }

        /// <summary>Sets the process-wide log level (none by default). Set it
        /// before objects are in use.</summary>
        public static void SetLogLevel(LogLevel level)
        {
            Native.LogLevel((int)level);
        }

        /// <summary>Sends every printed message to <paramref name="handler"/>,
        /// on the thread that printed it; null sends them back to the standard
        /// output. Exceptions the handler throws reach the caller of the
        /// binding's method during which the message was printed.</summary>
        public static void SetLogHandler(LogHandler handler)
        {
            lock (gate)
            {
                logHandler = handler;
                Native.SetLogFunction(handler != null ? logFunction : null, IntPtr.Zero);
            }
        }

        /// <summary>Stores a hook in orrim_assert_function (the library never
        /// calls it; programs may call through it); null restores the
        /// default handler, which ends the process.</summary>
        public static void SetAssertHandler(AssertHandler handler)
        {
            lock (gate)
            {
                assertHandler = handler;
                Native.SetAssertFunction(handler != null ? assertFunction : null);
            }
        }

        /// <summary>Forgets the error message logged last on this thread.</summary>
        internal static void ClearLastError()
        {
            lastError = null;
        }

        /// <summary>The error message logged last on this thread through the
        /// log handler, or null.</summary>
        internal static string LastError
        {
            get { return lastError; }
        }

        [MonoPInvokeCallback(typeof(Native.LogFunction))]
        private static void OnLog(IntPtr context, int level, IntPtr text)
        {
            try
            {
                string message = Marshal.PtrToStringAnsi(text);
                if (level == (int)LogLevel.Error)
                {
                    lastError = message;
                }
                LogHandler handler = logHandler;
                if (handler != null)
                {
                    handler((LogLevel)level, message);
                }
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
            }
        }

        [MonoPInvokeCallback(typeof(Native.AssertFunction))]
        private static void OnAssert(IntPtr condition, IntPtr function, IntPtr file, int line)
        {
            try
            {
                AssertHandler handler = assertHandler;
                if (handler != null)
                {
                    handler(Marshal.PtrToStringAnsi(condition), Marshal.PtrToStringAnsi(function),
                            Marshal.PtrToStringAnsi(file), line);
                }
            }
            catch (Exception exception)
            {
                Callbacks.Fail(exception);
            }
        }
    }
}
