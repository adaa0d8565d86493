//! Compares the declarations with what the C compiler and the built
//! libraries say: the layout file (`ORRIM_LAYOUT_FILE`: every record's size,
//! alignment and fields, the bit fields, every constant) and the exports
//! file (`ORRIM_EXPORTS_FILE`: every exported name). The CMake build makes
//! both and sets the two variables for its tests.

use std::collections::{BTreeMap, BTreeSet};
use std::ffi::CStr;
use std::mem::{align_of, offset_of, size_of};
use std::{env, fs, ptr};

use orrim_sys::*;

/// The lines of the file that `variable` names, split into words.
fn read_lines(variable: &str) -> Vec<Vec<String>> {
    let path = env::var(variable).unwrap_or_else(|_| panic!("{variable} is not set: run the tests through CTest"));
    let text = fs::read_to_string(&path).unwrap_or_else(|error| panic!("{path}: {error}"));
    text.lines()
        .map(|line| line.split_whitespace().map(str::to_owned).collect())
        .filter(|words: &Vec<String>| !words.is_empty())
        .collect()
}

fn number(word: &str) -> i128 {
    word.parse().unwrap_or_else(|_| panic!("not a number in the layout file: {word}"))
}

fn size_of_field<R, F>(_field: impl Fn(&R) -> &F) -> usize {
    size_of::<F>()
}

struct Record {
    size: usize,
    align: usize,
    fields: BTreeMap<&'static str, (usize, usize)>,
}

/// Each record's size and alignment and each named field's offset and size.
macro_rules! records {
    ($($record:ident { $($field:ident),* $(,)? })*) => {
        BTreeMap::from([$((
            stringify!($record),
            Record {
                size: size_of::<$record>(),
                align: align_of::<$record>(),
                fields: BTreeMap::from([$((
                    stringify!($field),
                    (offset_of!($record, $field), size_of_field(|record: &$record| &record.$field)),
                )),*]),
            },
        )),*])
    };
}

fn declared_records() -> BTreeMap<&'static str, Record> {
    records! {
        orrim_config_t {
            name, context, id, max_packet_size, fragment_threshold, max_fragments,
            fragment_size, ack_buffer_size, sent_packets_buffer_size,
            received_packets_buffer_size, fragment_reassembly_buffer_size,
            rtt_smoothing_factor, rtt_history_size, packet_loss_smoothing_factor,
            bandwidth_smoothing_factor, packet_overhead_bytes, transmit_packet_function,
            process_packet_function, allocator_context, allocate_function, free_function,
        }
        orrim_sequence_buffer_t {
            allocator_context, allocate_function, free_function, sequence, num_entries,
            entry_stride, entry_sequence, entry_data, lap_start_slot,
        }
        orrim_sent_packet_data_t { time }
        orrim_received_packet_data_t { time, packet_bytes }
        orrim_fragment_reassembly_data_t {
            sequence, ack, ack_bits, num_fragments_received, num_fragments_total,
            packet_data, packet_bytes, packet_header_bytes, fragment_received,
        }
        orrim_endpoint_t {
            allocator_context, allocate_function, free_function, config, time, rtt,
            rtt_min, rtt_max, rtt_avg, jitter_avg_vs_min_rtt, jitter_max_vs_min_rtt,
            jitter_stddev_vs_avg_rtt, packet_loss, sent_bandwidth_kbps,
            received_bandwidth_kbps, acked_bandwidth_kbps, num_acks, acks, sequence,
            rtt_history_buffer, temp_packet_data, sent_packets, received_packets,
            fragment_reassembly, counters, internal,
        }
        orrim_messages_stats_t {
            rtt_ms, rtt_variation_ms, latest_rtt_ms, resend_timeout_ms, budget_bytes,
        }
        orrim_messages_channel_config_t {
            kind, max_queued_messages, max_queued_bytes, max_message_bytes, window,
        }
        orrim_messages_config_t {
            struct_bytes, context, receive_function, acked_function, payload_bytes,
            max_messages_per_packet, initial_rtt_ms, resend_min_ms, resend_max_ms,
            send_rate_bytes_per_second, send_burst_bytes, immediate_acks, redundant_copies,
            resend_copies, link_lost_ms, link_lost_packets, num_channels, channels,
            statistics_interval_ms,
        }
        orrim_connections_config_t {
            struct_bytes, context, application_id, max_clients, timeout_ms, keepalive_ms,
            connect_timeout_ms, connect_retry_ms, challenge_lifetime_ms, disconnect_copies,
            statistics_interval_ms, transmit_function, connected_function,
            disconnected_function, receive_function, acked_function, accept_function,
            random_function, random_context,
        }
    }
}

#[test]
fn records_match_the_compiler() {
    let declared = declared_records();
    let mut seen = BTreeSet::new();
    let mut mismatches = Vec::new();
    for words in read_lines("ORRIM_LAYOUT_FILE") {
        match words[0].as_str() {
            "record" => {
                let name = words[1].as_str();
                let c = (number(&words[2]) as usize, number(&words[3]) as usize);
                match declared.get(name) {
                    Some(record) if (record.size, record.align) == c => {}
                    Some(record) => mismatches.push(format!(
                        "{name}: size and alignment {:?}, the compiler's {c:?}",
                        (record.size, record.align)
                    )),
                    None => mismatches.push(format!("{name}: not declared")),
                }
                seen.insert(name.to_owned());
            }
            "field" => {
                let (record, field) = (words[1].as_str(), words[2].as_str());
                let c = (number(&words[3]) as usize, number(&words[4]) as usize);
                let ours = declared.get(record).and_then(|r| r.fields.get(field));
                if ours != Some(&c) {
                    mismatches.push(format!("{record}.{field}: offset and size {ours:?}, the compiler's {c:?}"));
                }
                seen.insert(format!("{record}.{field}"));
            }
            _ => {}
        }
    }
    for (name, record) in &declared {
        for item in std::iter::once(name.to_string()).chain(record.fields.keys().map(|field| format!("{name}.{field}")))
        {
            if !seen.contains(&item) {
                mismatches.push(format!("{item}: checked here, absent from the layout file"));
            }
        }
    }
    assert!(mismatches.is_empty(), "layout mismatches:\n{}", mismatches.join("\n"));
}

#[test]
fn bit_fields_match_the_compiler() {
    type Setter = fn(&mut orrim_sent_packet_data_t, u32);
    type Getter = fn(&orrim_sent_packet_data_t) -> u32;
    let accessors: BTreeMap<&str, (Setter, Getter)> = BTreeMap::from([
        ("acked", (orrim_sent_packet_data_t::set_acked as Setter, orrim_sent_packet_data_t::acked as Getter)),
        ("packet_bytes", (orrim_sent_packet_data_t::set_packet_bytes, orrim_sent_packet_data_t::packet_bytes)),
    ]);
    let mut checked = 0;
    for words in read_lines("ORRIM_LAYOUT_FILE").iter().filter(|words| words[0] == "bits") {
        assert_eq!(words[1], "orrim_sent_packet_data_t", "bit fields of another record");
        let (set, get) = accessors[words[2].as_str()];
        // As the C probe does: all ones into the field of a zeroed record,
        // then which bits of the word changed.
        let mut record = orrim_sent_packet_data_t::default();
        set(&mut record, u32::MAX);
        let first = record.bits.trailing_zeros();
        let width = (record.bits >> first).trailing_ones();
        let c = (number(&words[3]) as usize, number(&words[4]) as u32, number(&words[5]) as u32);
        assert_eq!((offset_of!(orrim_sent_packet_data_t, bits), first, width), c, "{}", words[2]);
        assert_eq!(u64::from(get(&record)), (1u64 << width) - 1, "{} reads back", words[2]);
        for (other, (_, other_get)) in &accessors {
            if *other != words[2] {
                assert_eq!(other_get(&record), 0, "{} leaves {other} alone", words[2]);
            }
        }
        checked += 1;
    }
    assert_eq!(checked, accessors.len());
}

/// Every constant as (C name, value).
macro_rules! constants {
    ($($name:ident),* $(,)?) => { [$((stringify!($name), $name as i128)),*] };
}

#[test]
fn constants_match_the_headers() {
    let declared = constants![
        ORRIM_VERSION_MAJOR,
        ORRIM_VERSION_MINOR,
        ORRIM_VERSION_PATCH,
        ORRIM_VERSION_NUMBER,
        ORRIM_MAX_NAME_BYTES,
        ORRIM_COUNTER_PACKETS_SENT,
        ORRIM_COUNTER_PACKETS_RECEIVED,
        ORRIM_COUNTER_PACKETS_ACKED,
        ORRIM_COUNTER_PACKETS_STALE,
        ORRIM_COUNTER_PACKETS_INVALID,
        ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND,
        ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE,
        ORRIM_COUNTER_FRAGMENTS_SENT,
        ORRIM_COUNTER_FRAGMENTS_RECEIVED,
        ORRIM_COUNTER_FRAGMENTS_INVALID,
        ORRIM_COUNTER_PACKETS_DUPLICATE,
        ORRIM_COUNTER_COUNT,
        ORRIM_OK,
        ORRIM_LOG_LEVEL_NONE,
        ORRIM_LOG_LEVEL_ERROR,
        ORRIM_LOG_LEVEL_DEBUG,
        ORRIM_LOG_BUFFER_BYTES,
        ORRIM_SEQUENCE_BUFFER_EMPTY,
        ORRIM_MAX_PACKET_HEADER_BYTES,
        ORRIM_FRAGMENT_HEADER_BYTES,
        ORRIM_MESSAGES_MAX_CHANNELS,
        ORRIM_MESSAGES_MAX_HEADER_BYTES,
        ORRIM_MESSAGES_MAX_MESSAGE_BYTES,
        ORRIM_MESSAGES_DEFAULT_MAX_MESSAGE_BYTES,
        ORRIM_MESSAGES_RELIABLE_ORDERED,
        ORRIM_MESSAGES_UNRELIABLE,
        ORRIM_MESSAGES_UNRELIABLE_SEQUENCED,
        ORRIM_MESSAGES_OK,
        ORRIM_MESSAGES_ERROR_QUEUE_FULL,
        ORRIM_MESSAGES_ERROR_QUEUE_BYTES,
        ORRIM_MESSAGES_ERROR_TOO_LARGE,
        ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL,
        ORRIM_MESSAGES_ERROR_INVALID,
        ORRIM_MESSAGES_ERROR_DESTROYED,
        ORRIM_MESSAGES_ERROR_NO_MEMORY,
        ORRIM_MESSAGES_ERROR_LINK_LOST,
        ORRIM_MESSAGES_COUNTER_SENT,
        ORRIM_MESSAGES_COUNTER_RESENT,
        ORRIM_MESSAGES_COUNTER_DELIVERED,
        ORRIM_MESSAGES_COUNTER_ACKED,
        ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL,
        ORRIM_MESSAGES_COUNTER_REFUSED_TOO_LARGE,
        ORRIM_MESSAGES_COUNTER_DROPPED_DUPLICATE,
        ORRIM_MESSAGES_COUNTER_DROPPED_OUT_OF_WINDOW,
        ORRIM_MESSAGES_COUNTER_DROPPED_INVALID,
        ORRIM_MESSAGES_COUNTER_REPEATED,
        ORRIM_MESSAGES_COUNTER_COUNT,
        ORRIM_MESSAGES_OBJECT_PAYLOADS_SENT,
        ORRIM_MESSAGES_OBJECT_PAYLOADS_ACCEPTED,
        ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED,
        ORRIM_MESSAGES_OBJECT_UNKNOWN_CHANNEL,
        ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY,
        ORRIM_MESSAGES_OBJECT_PACKETS_LOST,
        ORRIM_MESSAGES_OBJECT_BUDGET_LIMITED,
        ORRIM_MESSAGES_OBJECT_ACKS_AT_ONCE,
        ORRIM_MESSAGES_OBJECT_LINK_LOST,
        ORRIM_MESSAGES_OBJECT_COUNTER_COUNT,
        ORRIM_MESSAGES_NO_ID,
        ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES,
        ORRIM_CONNECTIONS_PROTOCOL_VERSION,
        ORRIM_CONNECTIONS_REQUEST_BYTES,
        ORRIM_CONNECTIONS_SESSION_HEADER_BYTES,
        ORRIM_CONNECTIONS_MAX_CLIENTS,
        ORRIM_CONNECTIONS_REASON_CLOSED,
        ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER,
        ORRIM_CONNECTIONS_REASON_TIMED_OUT,
        ORRIM_CONNECTIONS_REASON_DENIED,
        ORRIM_CONNECTIONS_REASON_FULL,
        ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH,
        ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH,
        ORRIM_CONNECTIONS_REASON_REPLACED,
        ORRIM_CONNECTIONS_REASON_LINK_LOST,
        ORRIM_CONNECTIONS_STATE_CONNECTING,
        ORRIM_CONNECTIONS_STATE_CONNECTED,
        ORRIM_CONNECTIONS_COUNTER_DATAGRAMS_RECEIVED,
        ORRIM_CONNECTIONS_COUNTER_MALFORMED,
        ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT,
        ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT,
        ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID,
        ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE,
        ORRIM_CONNECTIONS_COUNTER_CONNECTED,
        ORRIM_CONNECTIONS_COUNTER_DISCONNECTED,
        ORRIM_CONNECTIONS_COUNTER_TIMED_OUT,
        ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS,
        ORRIM_CONNECTIONS_COUNTER_OTHER_SESSION,
        ORRIM_CONNECTIONS_COUNTER_UNEXPECTED,
        ORRIM_CONNECTIONS_COUNTER_OUT_OF_MEMORY,
        ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN,
        ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT,
        ORRIM_CONNECTIONS_COUNTER_KEEPALIVES_SENT,
        ORRIM_CONNECTIONS_COUNTER_COUNT,
    ];
    let table: BTreeMap<&str, i128> = declared.into_iter().collect();
    assert_eq!(table.len(), declared.len(), "a constant is listed twice");
    let mut mismatches = Vec::new();
    let mut strings = 0;
    for words in read_lines("ORRIM_LAYOUT_FILE") {
        match words[0].as_str() {
            "constant" => {
                let c = number(&words[2]);
                match table.get(words[1].as_str()) {
                    Some(&ours) if ours == c => {}
                    ours => mismatches.push(format!("{}: {ours:?}, the header's {c}", words[1])),
                }
            }
            "string" => {
                assert_eq!(words[1], "ORRIM_VERSION_STRING");
                assert_eq!(ORRIM_VERSION_STRING.to_str(), Ok(words[2].as_str()));
                strings += 1;
            }
            _ => {}
        }
    }
    assert!(mismatches.is_empty(), "constant mismatches:\n{}", mismatches.join("\n"));
    assert_eq!(strings, 1, "the version string is in the layout file");
}

#[test]
fn declarations_match_the_exports() {
    // The variadic printf and the variable behind orrim_set_assert_function
    // are the two exports not declared.
    const NOT_DECLARED: [&str; 2] = ["orrim_printf", "orrim_assert_function"];
    let exported: BTreeSet<String> = read_lines("ORRIM_EXPORTS_FILE")
        .into_iter()
        .map(|words| words[0].clone())
        .filter(|name| !NOT_DECLARED.contains(&name.as_str()))
        .collect();
    let declared: Vec<String> = FUNCTIONS.iter().flat_map(|names| names.iter()).map(|name| name.to_string()).collect();
    let declared_set: BTreeSet<String> = declared.iter().cloned().collect();
    assert_eq!(declared.len(), declared_set.len(), "a function is declared twice");
    let missing: Vec<_> = exported.difference(&declared_set).collect();
    let unknown: Vec<_> = declared_set.difference(&exported).collect();
    assert!(missing.is_empty() && unknown.is_empty(), "not declared: {missing:?}; not exported: {unknown:?}");
}

#[test]
fn the_loaded_library_matches_the_declarations() {
    // SAFETY: the version queries take nothing and return a number and a
    // static string; the default-config functions fill records of the size
    // they are given.
    unsafe {
        assert_eq!(orrim_version_number(), ORRIM_VERSION_NUMBER);
        assert_eq!(CStr::from_ptr(orrim_version_string()), ORRIM_VERSION_STRING);
        assert_eq!(orrim_init(), ORRIM_OK);

        let mut endpoint = std::mem::zeroed::<orrim_config_t>();
        orrim_default_config(&mut endpoint);
        assert_eq!(CStr::from_ptr(endpoint.name.as_ptr()), c"endpoint");
        assert_eq!((endpoint.fragment_threshold, endpoint.fragment_size), (1024, 1024));

        let mut messages = std::mem::zeroed::<orrim_messages_config_t>();
        let bytes = size_of::<orrim_messages_config_t>() as u64;
        assert_eq!(orrim_messages_default_config_sized(&mut messages, bytes), 1);
        assert_eq!(messages.struct_bytes, bytes);
        assert_eq!(messages.num_channels, 2);
        assert_eq!(messages.channels[1].kind, ORRIM_MESSAGES_UNRELIABLE);

        let mut connections = std::mem::zeroed::<orrim_connections_config_t>();
        let bytes = size_of::<orrim_connections_config_t>() as u64;
        assert_eq!(orrim_connections_default_config_sized(&mut connections, bytes), 1);
        assert_eq!((connections.struct_bytes, connections.max_clients), (bytes, 64));
    }
}

#[test]
fn building_blocks_round_trip() {
    // SAFETY: every buffer below is large enough for what is written or
    // read, the cursors stay inside them, and the sequence buffer is used
    // between its create and its destroy with entries of its stride.
    unsafe {
        let mut datagram = [0u8; ORRIM_MAX_PACKET_HEADER_BYTES];
        let length = orrim_write_packet_header(datagram.as_mut_ptr(), 1000, 990, 0x1234_5678);
        assert!((4..=9).contains(&length));
        let (mut sequence, mut ack, mut ack_bits) = (0u16, 0u16, 0u32);
        let read = orrim_read_packet_header(
            c"test".as_ptr(),
            datagram.as_ptr(),
            length,
            &mut sequence,
            &mut ack,
            &mut ack_bits,
        );
        assert_eq!((read, sequence, ack, ack_bits), (length, 1000, 990, 0x1234_5678));

        let mut stream = [0u8; 18];
        let mut cursor = stream.as_mut_ptr();
        orrim_write_uint8(&mut cursor, 0xA1);
        orrim_write_uint16(&mut cursor, 0xB2C3);
        orrim_write_uint32(&mut cursor, 0xD4E5_F607);
        orrim_write_uint64(&mut cursor, 0x1122_3344_5566_7788);
        orrim_write_bytes(&mut cursor, b"xyz".as_ptr(), 3);
        assert_eq!(cursor.offset_from(stream.as_ptr()), 18);
        assert_eq!(stream[1..3], [0xC3, 0xB2], "little-endian");
        let mut cursor = stream.as_mut_ptr();
        let mut tail = [0u8; 3];
        let values = (
            orrim_read_uint8(&mut cursor),
            orrim_read_uint16(&mut cursor),
            orrim_read_uint32(&mut cursor),
            orrim_read_uint64(&mut cursor),
        );
        orrim_read_bytes(&mut cursor, tail.as_mut_ptr(), 3);
        assert_eq!(values, (0xA1, 0xB2C3, 0xD4E5_F607, 0x1122_3344_5566_7788));
        assert_eq!(&tail, b"xyz");

        assert_eq!(orrim_sequence_greater_than(1, 65535), 1, "sequences wrap");
        assert_eq!(orrim_sequence_less_than(1, 65535), 0);

        let stride = size_of::<orrim_sent_packet_data_t>() as i32;
        let buffer = orrim_sequence_buffer_create(8, stride, ptr::null_mut(), None, None);
        assert!(!buffer.is_null());
        for sequence in [3u16, 5] {
            let entry = orrim_sequence_buffer_insert(buffer, sequence).cast::<orrim_sent_packet_data_t>();
            let mut data = orrim_sent_packet_data_t { time: 1.5, bits: 0 };
            data.set_acked(1);
            data.set_packet_bytes(1200 + u32::from(sequence));
            entry.write(data);
        }
        let found = &*orrim_sequence_buffer_find(buffer, 3).cast::<orrim_sent_packet_data_t>();
        assert_eq!((found.time, found.acked(), found.packet_bytes()), (1.5, 1, 1203));
        assert!(orrim_sequence_buffer_find(buffer, 4).is_null());
        assert_eq!(*(*buffer).entry_sequence.add(4), ORRIM_SEQUENCE_BUFFER_EMPTY);
        orrim_sequence_buffer_generate_ack_bits(buffer, &mut ack, &mut ack_bits);
        assert_eq!((ack, ack_bits), (5, 0b101));
        orrim_sequence_buffer_destroy(buffer);
    }
}
