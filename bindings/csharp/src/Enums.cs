// The enumerated constants of the three headers. The plain numeric ones
// live with the type they belong to (Library, Endpoint, MessageChannels,
// ConnectionHost, SequenceBufferRecord, SentPacketData).

namespace Orrim
{
    /// <summary>ORRIM_LOG_LEVEL_*: a message of level L is printed when
    /// L &lt;= the log level.</summary>
    public enum LogLevel
    {
        None = 0,
        Error = 1,
        Debug = 3,
    }

    /// <summary>ORRIM_COUNTER_*: indexes of an endpoint's counters.</summary>
    public enum EndpointCounter
    {
        PacketsSent = 0,
        PacketsReceived = 1,
        PacketsAcked = 2,
        PacketsStale = 3,
        PacketsInvalid = 4,
        PacketsTooLargeToSend = 5,
        PacketsTooLargeToReceive = 6,
        FragmentsSent = 7,
        FragmentsReceived = 8,
        FragmentsInvalid = 9,
        PacketsDuplicate = 10,
    }

    /// <summary>ORRIM_MESSAGES_RELIABLE_ORDERED and the other channel
    /// kinds.</summary>
    public enum ChannelKind
    {
        ReliableOrdered = 0,
        Unreliable = 1,
        UnreliableSequenced = 2,
    }

    /// <summary>ORRIM_MESSAGES_OK and ORRIM_MESSAGES_ERROR_*: the results of
    /// a send.</summary>
    public enum MessagesResult
    {
        Ok = 0,
        QueueFull = -1,
        QueueBytes = -2,
        TooLarge = -3,
        UnknownChannel = -4,
        Invalid = -5,
        Destroyed = -6,
        NoMemory = -7,
        LinkLost = -8,
    }

    /// <summary>ORRIM_MESSAGES_COUNTER_*: indexes of a channel's
    /// counters.</summary>
    public enum ChannelCounter
    {
        Sent = 0,
        Resent = 1,
        Delivered = 2,
        Acked = 3,
        RefusedQueueFull = 4,
        RefusedTooLarge = 5,
        DroppedDuplicate = 6,
        DroppedOutOfWindow = 7,
        DroppedInvalid = 8,
        Repeated = 9,
    }

    /// <summary>ORRIM_MESSAGES_OBJECT_*: indexes of a message object's
    /// counters.</summary>
    public enum MessagesCounter
    {
        PayloadsSent = 0,
        PayloadsAccepted = 1,
        PayloadsRefused = 2,
        UnknownChannel = 3,
        OutOfMemory = 4,
        PacketsLost = 5,
        BudgetLimited = 6,
        AcksAtOnce = 7,
        LinkLost = 8,
    }

    /// <summary>ORRIM_CONNECTIONS_REASON_*: why a connection ended.</summary>
    public enum DisconnectReason
    {
        Closed = 0,
        ClosedByPeer = 1,
        TimedOut = 2,
        Denied = 3,
        Full = 4,
        VersionMismatch = 5,
        ApplicationMismatch = 6,
        Replaced = 7,
        LinkLost = 8,
    }

    /// <summary>ORRIM_CONNECTIONS_STATE_*.</summary>
    public enum ConnectionState
    {
        Connecting = 1,
        Connected = 2,
    }

    /// <summary>ORRIM_CONNECTIONS_COUNTER_*: indexes of a server's or a
    /// client's counters.</summary>
    public enum ConnectionsCounter
    {
        DatagramsReceived = 0,
        Malformed = 1,
        ChallengesSent = 2,
        DenialsSent = 3,
        AnswersInvalid = 4,
        AnswersStale = 5,
        Connected = 6,
        Disconnected = 7,
        TimedOut = 8,
        UnknownAddress = 9,
        OtherSession = 10,
        Unexpected = 11,
        OutOfMemory = 12,
        UnverifiedBytesIn = 13,
        UnverifiedBytesOut = 14,
        KeepalivesSent = 15,
    }
}
