// The record of include/orrim_connections.h (see Records.Core.cs for the
// conventions).

using System;
using System.Runtime.InteropServices;

namespace Orrim
{
    /// <summary>orrim_connections_config_t: a server's or a client's
    /// settings. Start from <see cref="CreateDefault"/>, which also sets
    /// <see cref="StructBytes"/>.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public unsafe struct ConnectionsConfig
    {
        public ulong StructBytes;
        public IntPtr Context;
        public ulong ApplicationId;
        public int MaxClients;
        public float TimeoutMs;
        public float KeepaliveMs;
        public float ConnectTimeoutMs;
        public float ConnectRetryMs;
        public float ChallengeLifetimeMs;
        public int DisconnectCopies;
        public float StatisticsIntervalMs;
        public IntPtr TransmitFunction;
        public IntPtr ConnectedFunction;
        public IntPtr DisconnectedFunction;
        public IntPtr ReceiveFunction;
        public IntPtr AckedFunction;
        public IntPtr AcceptFunction;
        public IntPtr RandomFunction;
        public IntPtr RandomContext;

        /// <summary>The library's defaults, for a record of this binding's
        /// size (orrim_connections_default_config_sized).</summary>
        public static ConnectionsConfig CreateDefault()
        {
            ConnectionsConfig config;
            if (Native.ConnectionsDefaultConfigSized(&config, (ulong)sizeof(ConnectionsConfig)) == 0)
            {
                throw new OrrimException("orrim_connections_default_config_sized refused a record of " +
                                         sizeof(ConnectionsConfig) + " bytes");
            }
            return config;
        }
    }
}
