// The raw declarations of liborrim (include/orrim.h), one per exported
// function, in the header's order. Pointers stay pointers: the idiomatic
// types (Endpoint, Library) wrap them. orrim_printf (variadic) and the
// variable orrim_assert_function (use SetAssertFunction) are not declared.

using System;
using System.Runtime.InteropServices;

namespace Orrim
{
    /// <summary>
    /// P/Invoke declarations of the three libraries, as their headers declare
    /// them. Every entry point is named explicitly; every call is cdecl.
    /// </summary>
    public static unsafe partial class Native
    {
        /// <summary>
        /// The library names given to DllImport. Mono maps them to the
        /// runtime files (liborrim.so.1, ...) through Orrim.dll.config,
        /// which must sit beside Orrim.dll; other runtimes resolve them by
        /// their platform's convention (liborrim.so, orrim.dll,
        /// liborrim.dylib).
        /// </summary>
        public const string CoreLibrary = "orrim";
        public const string MessagesLibrary = "orrim_messages";
        public const string ConnectionsLibrary = "orrim_connections";

        // ---------------------------------------------------------------
        // Callback types
        // ---------------------------------------------------------------

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void TransmitPacketFunction(IntPtr context, ulong id, ushort sequence,
                                                    byte* packetData, int packetBytes);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int ProcessPacketFunction(IntPtr context, ulong id, ushort sequence,
                                                  byte* packetData, int packetBytes);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void LogFunction(IntPtr context, int level, IntPtr text);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void AssertFunction(IntPtr condition, IntPtr function, IntPtr file, int line);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate IntPtr AllocateFunction(IntPtr allocatorContext, ulong bytes);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void FreeFunction(IntPtr allocatorContext, IntPtr pointer);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void CleanupFunction(IntPtr entry, IntPtr allocatorContext, FreeFunction freeFunction);

        // ---------------------------------------------------------------
        // Version
        // ---------------------------------------------------------------

        [DllImport(CoreLibrary, EntryPoint = "orrim_version_number", CallingConvention = CallingConvention.Cdecl)]
        public static extern int VersionNumber();

        /// <returns>A static NUL-terminated string; never free it.</returns>
        [DllImport(CoreLibrary, EntryPoint = "orrim_version_string", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr VersionString();

        // ---------------------------------------------------------------
        // Endpoint
        // ---------------------------------------------------------------

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_create", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr EndpointCreate(EndpointConfig* config, double time);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_destroy", CallingConvention = CallingConvention.Cdecl)]
        public static extern void EndpointDestroy(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_update", CallingConvention = CallingConvention.Cdecl)]
        public static extern void EndpointUpdate(IntPtr endpoint, double time);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_set_time", CallingConvention = CallingConvention.Cdecl)]
        public static extern void EndpointSetTime(IntPtr endpoint, double time);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_receive_packet", CallingConvention = CallingConvention.Cdecl)]
        public static extern void EndpointReceivePacket(IntPtr endpoint, byte* packetData, int packetBytes);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_send_packet", CallingConvention = CallingConvention.Cdecl)]
        public static extern void EndpointSendPacket(IntPtr endpoint, byte* packetData, int packetBytes);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_next_packet_sequence", CallingConvention = CallingConvention.Cdecl)]
        public static extern ushort EndpointNextPacketSequence(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_get_acks", CallingConvention = CallingConvention.Cdecl)]
        public static extern ushort* EndpointGetAcks(IntPtr endpoint, int* numAcks);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_clear_acks", CallingConvention = CallingConvention.Cdecl)]
        public static extern void EndpointClearAcks(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_rtt", CallingConvention = CallingConvention.Cdecl)]
        public static extern float EndpointRtt(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_rtt_min", CallingConvention = CallingConvention.Cdecl)]
        public static extern float EndpointRttMin(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_rtt_max", CallingConvention = CallingConvention.Cdecl)]
        public static extern float EndpointRttMax(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_rtt_avg", CallingConvention = CallingConvention.Cdecl)]
        public static extern float EndpointRttAvg(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_jitter_avg_vs_min_rtt", CallingConvention = CallingConvention.Cdecl)]
        public static extern float EndpointJitterAvgVsMinRtt(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_jitter_max_vs_min_rtt", CallingConvention = CallingConvention.Cdecl)]
        public static extern float EndpointJitterMaxVsMinRtt(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_jitter_stddev_vs_avg_rtt", CallingConvention = CallingConvention.Cdecl)]
        public static extern float EndpointJitterStddevVsAvgRtt(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_packet_loss", CallingConvention = CallingConvention.Cdecl)]
        public static extern float EndpointPacketLoss(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_bandwidth", CallingConvention = CallingConvention.Cdecl)]
        public static extern void EndpointBandwidth(IntPtr endpoint, float* sentBandwidthKbps,
                                                    float* receivedBandwidthKbps, float* ackedBandwidthKbps);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_counters", CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong* EndpointCounters(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_reset", CallingConvention = CallingConvention.Cdecl)]
        public static extern void EndpointReset(IntPtr endpoint);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_free_packet", CallingConvention = CallingConvention.Cdecl)]
        public static extern void EndpointFreePacket(IntPtr endpoint, IntPtr pointer);

        [DllImport(CoreLibrary, EntryPoint = "orrim_endpoint_tables_changed", CallingConvention = CallingConvention.Cdecl)]
        public static extern void EndpointTablesChanged(IntPtr endpoint);

        // ---------------------------------------------------------------
        // Configuration
        // ---------------------------------------------------------------

        [DllImport(CoreLibrary, EntryPoint = "orrim_default_config", CallingConvention = CallingConvention.Cdecl)]
        public static extern void DefaultConfig(EndpointConfig* config);

        // ---------------------------------------------------------------
        // Library frame: initialisation, logging, assertion hook, allocation
        // ---------------------------------------------------------------

        [DllImport(CoreLibrary, EntryPoint = "orrim_init", CallingConvention = CallingConvention.Cdecl)]
        public static extern int Init();

        [DllImport(CoreLibrary, EntryPoint = "orrim_term", CallingConvention = CallingConvention.Cdecl)]
        public static extern void Term();

        [DllImport(CoreLibrary, EntryPoint = "orrim_log_level", CallingConvention = CallingConvention.Cdecl)]
        public static extern void LogLevel(int level);

        /// <param name="function">A native variadic printf-like function
        /// (C# cannot implement one: use SetLogFunction), or IntPtr.Zero to
        /// restore the standard printf.</param>
        [DllImport(CoreLibrary, EntryPoint = "orrim_set_printf_function", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetPrintfFunction(IntPtr function);

        /// <remarks>The library keeps the function pointer: keep the
        /// delegate alive while it is set.</remarks>
        [DllImport(CoreLibrary, EntryPoint = "orrim_set_log_function", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetLogFunction(LogFunction function, IntPtr context);

        /// <remarks>The library keeps the function pointer: keep the
        /// delegate alive while it is set.</remarks>
        [DllImport(CoreLibrary, EntryPoint = "orrim_set_assert_function", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetAssertFunction(AssertFunction function);

        [DllImport(CoreLibrary, EntryPoint = "orrim_default_allocate_function", CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr DefaultAllocateFunction(IntPtr allocatorContext, ulong bytes);

        [DllImport(CoreLibrary, EntryPoint = "orrim_default_free_function", CallingConvention = CallingConvention.Cdecl)]
        public static extern void DefaultFreeFunction(IntPtr allocatorContext, IntPtr pointer);

        [DllImport(CoreLibrary, EntryPoint = "orrim_copy_string", CallingConvention = CallingConvention.Cdecl)]
        public static extern void CopyString(byte* dest, string source, ulong destSize);

        // ---------------------------------------------------------------
        // Sequence numbers and sequence buffers
        // ---------------------------------------------------------------

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_greater_than", CallingConvention = CallingConvention.Cdecl)]
        public static extern int SequenceGreaterThan(ushort s1, ushort s2);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_less_than", CallingConvention = CallingConvention.Cdecl)]
        public static extern int SequenceLessThan(ushort s1, ushort s2);

        /// <remarks>Null allocate or free functions select the defaults.
        /// The buffer keeps the function pointers: keep the delegates alive
        /// until it is destroyed.</remarks>
        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_create", CallingConvention = CallingConvention.Cdecl)]
        public static extern SequenceBufferRecord* SequenceBufferCreate(int numEntries, int entryStride,
                                                                        IntPtr allocatorContext,
                                                                        AllocateFunction allocateFunction,
                                                                        FreeFunction freeFunction);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_destroy", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SequenceBufferDestroy(SequenceBufferRecord* buffer);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_reset", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SequenceBufferReset(SequenceBufferRecord* buffer);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_insert", CallingConvention = CallingConvention.Cdecl)]
        public static extern void* SequenceBufferInsert(SequenceBufferRecord* buffer, ushort sequence);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_test_insert", CallingConvention = CallingConvention.Cdecl)]
        public static extern int SequenceBufferTestInsert(SequenceBufferRecord* buffer, ushort sequence);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_advance", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SequenceBufferAdvance(SequenceBufferRecord* buffer, ushort sequence);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_remove", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SequenceBufferRemove(SequenceBufferRecord* buffer, ushort sequence);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_available", CallingConvention = CallingConvention.Cdecl)]
        public static extern int SequenceBufferAvailable(SequenceBufferRecord* buffer, ushort sequence);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_exists", CallingConvention = CallingConvention.Cdecl)]
        public static extern int SequenceBufferExists(SequenceBufferRecord* buffer, ushort sequence);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_find", CallingConvention = CallingConvention.Cdecl)]
        public static extern void* SequenceBufferFind(SequenceBufferRecord* buffer, ushort sequence);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_at_index", CallingConvention = CallingConvention.Cdecl)]
        public static extern void* SequenceBufferAtIndex(SequenceBufferRecord* buffer, int index);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_generate_ack_bits", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SequenceBufferGenerateAckBits(SequenceBufferRecord* buffer, ushort* ack, uint* ackBits);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_remove_entries", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SequenceBufferRemoveEntries(SequenceBufferRecord* buffer, int startSequence,
                                                              int finishSequence, CleanupFunction cleanupFunction);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_advance_with_cleanup", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SequenceBufferAdvanceWithCleanup(SequenceBufferRecord* buffer, ushort sequence,
                                                                   CleanupFunction cleanupFunction);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_insert_with_cleanup", CallingConvention = CallingConvention.Cdecl)]
        public static extern void* SequenceBufferInsertWithCleanup(SequenceBufferRecord* buffer, ushort sequence,
                                                                   CleanupFunction cleanupFunction);

        [DllImport(CoreLibrary, EntryPoint = "orrim_sequence_buffer_remove_with_cleanup", CallingConvention = CallingConvention.Cdecl)]
        public static extern void SequenceBufferRemoveWithCleanup(SequenceBufferRecord* buffer, ushort sequence,
                                                                  CleanupFunction cleanupFunction);

        // ---------------------------------------------------------------
        // Wire encoding
        // ---------------------------------------------------------------

        [DllImport(CoreLibrary, EntryPoint = "orrim_write_uint8", CallingConvention = CallingConvention.Cdecl)]
        public static extern void WriteUInt8(byte** cursor, byte value);

        [DllImport(CoreLibrary, EntryPoint = "orrim_write_uint16", CallingConvention = CallingConvention.Cdecl)]
        public static extern void WriteUInt16(byte** cursor, ushort value);

        [DllImport(CoreLibrary, EntryPoint = "orrim_write_uint32", CallingConvention = CallingConvention.Cdecl)]
        public static extern void WriteUInt32(byte** cursor, uint value);

        [DllImport(CoreLibrary, EntryPoint = "orrim_write_uint64", CallingConvention = CallingConvention.Cdecl)]
        public static extern void WriteUInt64(byte** cursor, ulong value);

        [DllImport(CoreLibrary, EntryPoint = "orrim_write_bytes", CallingConvention = CallingConvention.Cdecl)]
        public static extern void WriteBytes(byte** cursor, byte* source, int bytes);

        [DllImport(CoreLibrary, EntryPoint = "orrim_read_uint8", CallingConvention = CallingConvention.Cdecl)]
        public static extern byte ReadUInt8(byte** cursor);

        [DllImport(CoreLibrary, EntryPoint = "orrim_read_uint16", CallingConvention = CallingConvention.Cdecl)]
        public static extern ushort ReadUInt16(byte** cursor);

        [DllImport(CoreLibrary, EntryPoint = "orrim_read_uint32", CallingConvention = CallingConvention.Cdecl)]
        public static extern uint ReadUInt32(byte** cursor);

        [DllImport(CoreLibrary, EntryPoint = "orrim_read_uint64", CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong ReadUInt64(byte** cursor);

        [DllImport(CoreLibrary, EntryPoint = "orrim_read_bytes", CallingConvention = CallingConvention.Cdecl)]
        public static extern void ReadBytes(byte** cursor, byte* dest, int bytes);

        [DllImport(CoreLibrary, EntryPoint = "orrim_write_packet_header", CallingConvention = CallingConvention.Cdecl)]
        public static extern int WritePacketHeader(byte* packetData, ushort sequence, ushort ack, uint ackBits);

        [DllImport(CoreLibrary, EntryPoint = "orrim_read_packet_header", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ReadPacketHeader(string name, byte* packetData, int packetBytes,
                                                  ushort* sequence, ushort* ack, uint* ackBits);

        [DllImport(CoreLibrary, EntryPoint = "orrim_read_fragment_header", CallingConvention = CallingConvention.Cdecl)]
        public static extern int ReadFragmentHeader(string name, byte* packetData, int packetBytes, int maxFragments,
                                                    int fragmentSize, int* fragmentId, int* numFragments,
                                                    int* fragmentBytes, ushort* sequence, ushort* ack, uint* ackBits);

        // ---------------------------------------------------------------
        // Fragment reassembly entries
        // ---------------------------------------------------------------

        [DllImport(CoreLibrary, EntryPoint = "orrim_store_fragment_data", CallingConvention = CallingConvention.Cdecl)]
        public static extern void StoreFragmentData(FragmentReassemblyData* reassemblyData, ushort sequence,
                                                    ushort ack, uint ackBits, int fragmentId, int fragmentSize,
                                                    byte* fragmentData, int fragmentBytes);

        [DllImport(CoreLibrary, EntryPoint = "orrim_fragment_reassembly_data_cleanup", CallingConvention = CallingConvention.Cdecl)]
        public static extern void FragmentReassemblyDataCleanup(IntPtr reassemblyData, IntPtr allocatorContext,
                                                                FreeFunction freeFunction);
    }
}
