-- Wireshark dissector for orrim datagrams, regular and fragment, and for the
-- connection layer that carries them between a server and its clients.
--
--   wireshark -X lua_script:tools/wireshark/orrim.lua capture.pcap
--   tshark -X lua_script:tools/wireshark/orrim.lua -r capture.pcap -Y 'orrim.refusal'
--
-- It decodes exactly what an orrim receiver accepts, and where the receiver
-- would refuse a datagram it adds the field orrim.refusal and a "Malformed"
-- expert item whose text is the message that the receiver logs for it, in the
-- order that the receiver tests. A receiver's refusals depend on three of its
-- settings (max_packet_size, fragment_size, max_fragments); they are the
-- preferences of the same names, with the library's defaults. Refusals that
-- depend on what a receiver has seen before (stale or duplicate sequences,
-- reassembly state) are not flagged: the dissector judges each datagram alone.
--
-- Registered on UDP port 40000 (the port preference; 0 for none), for
-- "Decode As..." on any UDP port, and optionally as a heuristic on all UDP.
--
-- With the preference "Payloads carry messages" (orrim.messages) it also
-- decodes the payload of each regular datagram as the message library packs
-- it (docs/WIRE.md, "The message payload"): every message's channel, id and
-- length, and of a slice of a larger reliable message its index and, on
-- the first slice, the whole message's length. A payload that the library
-- would refuse for its form alone (a message cut short, a length past the
-- end, a slice without an id) gets
-- orrim.message_refusal and a protocol warning; refusals that depend on the
-- receiver's channels are not flagged. Fragmented payloads are not
-- reassembled, so their messages are not decoded.
--
-- The connection layer of liborrim_connections is a second protocol,
-- orrim_connections, since its datagrams would read as orrim datagrams of
-- some other kind: its handshake (request, challenge, answer, accept,
-- denial) with the client's nonce, the server's stamp, the MAC and the
-- denial's reason, and its session datagrams (payload, keepalive,
-- disconnect) with their session id; a payload's orrim datagram after the
-- id is decoded as above, with its messages. Where the library drops a
-- datagram for its form alone (flags, an unknown kind, too short, a denial
-- of no known reason) it adds orrim_connections.refusal and a "Malformed"
-- expert item. It claims no port unless told: its own port preference
-- (orrim_connections.udp_port, which takes the port from orrim when both
-- name it), "Decode As...", or its own heuristic, which takes only
-- datagrams of exactly the form the library sends. Use one heuristic at a
-- time: a 9-byte disconnect may also pass for a regular orrim datagram.

local orrim = Proto("orrim", "orrim datagram")

local DEFAULT_PORT = 40000
local FRAGMENT_HEADER_BYTES = 5
local MAX_PACKET_HEADER_BYTES = 9

orrim.prefs.udp_port = Pref.uint("UDP port", DEFAULT_PORT,
    "UDP port whose datagrams are decoded as orrim (0: none; use Decode As for others)")
orrim.prefs.max_packet_size = Pref.uint("Receiver's max_packet_size", 16384,
    "Largest payload the receiving endpoint accepts, in bytes")
orrim.prefs.fragment_size = Pref.uint("Receiver's fragment_size", 1024,
    "Payload bytes in every fragment but the last, as the receiving endpoint is configured")
orrim.prefs.max_fragments = Pref.uint("Receiver's max_fragments", 16,
    "Most fragments of one packet that the receiving endpoint accepts")
orrim.prefs.heuristic = Pref.bool("Try on every UDP port", false,
    "Decode any UDP datagram that an orrim receiver would accept, whatever its port")
orrim.prefs.messages = Pref.bool("Payloads carry messages", false,
    "Decode each regular payload as the messages of orrim's message library")

local kinds = { [0] = "regular", [1] = "fragment" }

local f = {
    kind = ProtoField.uint8("orrim.kind", "Kind", base.DEC, kinds, nil,
        "Bit 0 of the prefix byte: 0 regular, 1 fragment"),
    prefix = ProtoField.uint8("orrim.prefix", "Prefix byte", base.HEX),
    prefix_fragment = ProtoField.bool("orrim.prefix.fragment", "Fragment", 8, nil, 0x01),
    prefix_bits0 = ProtoField.bool("orrim.prefix.ack_bits_0", "Ack bits byte 0 present", 8, nil, 0x02),
    prefix_bits1 = ProtoField.bool("orrim.prefix.ack_bits_1", "Ack bits byte 1 present", 8, nil, 0x04),
    prefix_bits2 = ProtoField.bool("orrim.prefix.ack_bits_2", "Ack bits byte 2 present", 8, nil, 0x08),
    prefix_bits3 = ProtoField.bool("orrim.prefix.ack_bits_3", "Ack bits byte 3 present", 8, nil, 0x10),
    prefix_distance = ProtoField.bool("orrim.prefix.ack_distance", "Ack sent as a one-byte distance",
        8, nil, 0x20),
    prefix_unused = ProtoField.uint8("orrim.prefix.unused", "Unused bits (ignored)", base.HEX, nil,
        0xC0),
    sequence = ProtoField.uint16("orrim.sequence", "Sequence", base.DEC),
    embedded_sequence = ProtoField.uint16("orrim.embedded_sequence", "Sequence in packet header",
        base.DEC, nil, nil, "The sequence of the packet header inside fragment 0"),
    ack_distance = ProtoField.uint8("orrim.ack_distance", "Ack distance", base.DEC, nil, nil,
        "How far the ack lies behind the sequence"),
    ack = ProtoField.uint16("orrim.ack", "Ack", base.DEC, nil, nil,
        "The newest sequence the sender has received"),
    ack_bits_byte = ProtoField.uint8("orrim.ack_bits_byte", "Ack bits byte", base.HEX),
    ack_bits = ProtoField.uint32("orrim.ack_bits", "Ack bits", base.HEX, nil, nil,
        "Bit i set: the sender has received sequence ack - i"),
    acked = ProtoField.uint16("orrim.acked", "Acknowledged", base.DEC, nil, nil,
        "A sequence that the sender reports as received"),
    header_length = ProtoField.uint8("orrim.header_length", "Packet header length", base.DEC),
    fragment_id = ProtoField.uint8("orrim.fragment_id", "Fragment id", base.DEC, nil, nil,
        "Counted from 0"),
    fragment_count = ProtoField.uint16("orrim.fragment_count", "Fragment count", base.DEC, nil, nil,
        "Fragments of the packet; the byte on the wire holds one less"),
    payload_length = ProtoField.uint32("orrim.payload_length", "Payload length", base.DEC),
    payload = ProtoField.bytes("orrim.payload", "Payload"),
    refusal = ProtoField.string("orrim.refusal", "Refused",
        "Why an orrim receiver refuses this datagram, as it logs it"),
    message_count = ProtoField.uint16("orrim.message_count", "Messages", base.DEC),
    message = ProtoField.bytes("orrim.message", "Message"),
    message_head = ProtoField.uint8("orrim.message.head", "Head", base.HEX),
    message_channel = ProtoField.uint8("orrim.message.channel", "Channel", base.DEC, nil, 0x1F),
    message_long = ProtoField.bool("orrim.message.long_length", "Two-byte length", 8, nil, 0x20),
    message_has_id = ProtoField.bool("orrim.message.has_id", "Id follows", 8, nil, 0x40),
    message_slice = ProtoField.bool("orrim.message.slice", "Slice", 8, nil, 0x80),
    message_slice_index = ProtoField.uint16("orrim.message.slice_index", "Slice index", base.DEC),
    message_total = ProtoField.uint32("orrim.message.total_length", "Message length", base.DEC,
        nil, nil, "The whole message's bytes, on its first slice"),
    message_id = ProtoField.uint16("orrim.message.id", "Id", base.DEC),
    message_length = ProtoField.uint16("orrim.message.length", "Length", base.DEC),
    message_bytes = ProtoField.bytes("orrim.message.bytes", "Bytes"),
    message_refusal = ProtoField.string("orrim.message_refusal", "Messages refused",
        "Why the message library refuses this payload whole, as it logs it"),
}
orrim.fields = f

local e_refused = ProtoExpert.new("orrim.refused", "Refused by an orrim receiver",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_non_canonical = ProtoExpert.new("orrim.non_canonical", "Non-canonical packet header",
    expert.group.PROTOCOL, expert.severity.NOTE)
local e_messages_refused = ProtoExpert.new("orrim.messages_refused",
    "Payload refused by the message library", expert.group.PROTOCOL, expert.severity.WARN)
orrim.experts = { e_refused, e_non_canonical, e_messages_refused }

-- Bit arithmetic by division, so that the script runs on every Lua that
-- Wireshark has shipped with, with or without a bit library.
local function has_bit(value, mask)
    return math.floor(value / mask) % 2 == 1
end

local function byte_of(value, k)
    return math.floor(value / 256 ^ k) % 256
end

local function ack_bits_flag(k)
    return 2 * 2 ^ k
end

-- The receiver's packet header reader: its tests in its order, each before
-- the bytes it guards are read. Returns what was read up to the first
-- failing test, and that test's message in `refusal`.
local function read_packet_header(tvb, base_offset, available)
    local h = { offset = base_offset }
    if available < 3 then
        h.refusal = "packet too small for packet header (1)"
        return h
    end
    h.prefix = tvb(base_offset, 1):uint()
    if has_bit(h.prefix, 0x01) then
        h.refusal = "prefix byte does not indicate a regular packet"
        return h
    end
    h.sequence = tvb(base_offset + 1, 2):le_uint()
    local bits_offset
    if has_bit(h.prefix, 0x20) then
        if available < 4 then
            h.refusal = "packet too small for packet header (2)"
            return h
        end
        h.ack_distance = tvb(base_offset + 3, 1):uint()
        h.ack = (h.sequence - h.ack_distance) % 65536
        bits_offset = 4
    else
        if available < 5 then
            h.refusal = "packet too small for packet header (3)"
            return h
        end
        h.ack = tvb(base_offset + 3, 2):le_uint()
        bits_offset = 5
    end
    local length = bits_offset
    for k = 0, 3 do
        if has_bit(h.prefix, ack_bits_flag(k)) then
            length = length + 1
        end
    end
    if length > available then
        h.refusal = "packet too small for packet header (4)"
        return h
    end
    -- A byte left out stands for eight ones.
    local bits = 0
    h.bits_bytes = {}
    local at = bits_offset
    for k = 0, 3 do
        local value = 255
        if has_bit(h.prefix, ack_bits_flag(k)) then
            value = tvb(base_offset + at, 1):uint()
            h.bits_bytes[#h.bits_bytes + 1] = { k = k, offset = base_offset + at }
            at = at + 1
        end
        bits = bits + value * 256 ^ k
    end
    h.bits_offset = base_offset + bits_offset
    h.ack_bits = bits
    h.length = length
    return h
end

-- The bytes the library's writer produces for these values: the canonical
-- header.
local function canonical_header(sequence, ack, ack_bits)
    local prefix = 0
    for k = 0, 3 do
        if byte_of(ack_bits, k) ~= 255 then
            prefix = prefix + ack_bits_flag(k)
        end
    end
    local distance = (sequence - ack) % 65536
    if distance <= 255 then
        prefix = prefix + 0x20
    end
    local bytes = { prefix, sequence % 256, math.floor(sequence / 256) }
    if distance <= 255 then
        bytes[#bytes + 1] = distance
    else
        bytes[#bytes + 1] = ack % 256
        bytes[#bytes + 1] = math.floor(ack / 256)
    end
    for k = 0, 3 do
        if byte_of(ack_bits, k) ~= 255 then
            bytes[#bytes + 1] = byte_of(ack_bits, k)
        end
    end
    return bytes
end

local function is_canonical(tvb, h)
    local bytes = canonical_header(h.sequence, h.ack, h.ack_bits)
    if #bytes ~= h.length then
        return false, bytes
    end
    for i = 1, #bytes do
        if tvb(h.offset + i - 1, 1):uint() ~= bytes[i] then
            return false, bytes
        end
    end
    return true, bytes
end

-- The receiver's fragment header reader, with the receiver's settings.
local function read_fragment(tvb, available, max_fragments, fragment_size)
    local r = { refusals = {} }
    local function refuse(text)
        r.refusals[#r.refusals + 1] = text
        return r
    end
    if available < FRAGMENT_HEADER_BYTES then
        return refuse("packet is too small to read fragment header")
    end
    r.prefix = tvb(0, 1):uint()
    if r.prefix ~= 0x01 then
        return refuse("prefix byte is not a fragment")
    end
    r.sequence = tvb(1, 2):le_uint()
    r.fragment_id = tvb(3, 1):uint()
    r.num_fragments = tvb(4, 1):uint() + 1
    if r.num_fragments > max_fragments then
        return refuse(string.format("num fragments %d outside of range of max fragments %d",
            r.num_fragments, max_fragments))
    end
    if r.fragment_id >= r.num_fragments then
        return refuse(string.format("fragment id %d outside of range of num fragments %d",
            r.fragment_id, r.num_fragments))
    end
    r.chunk_offset = FRAGMENT_HEADER_BYTES
    if r.fragment_id == 0 then
        local h = read_packet_header(tvb, FRAGMENT_HEADER_BYTES, available - FRAGMENT_HEADER_BYTES)
        r.header = h
        if h.refusal then
            refuse(h.refusal)
            return refuse("bad packet header in fragment")
        end
        if h.sequence ~= r.sequence then
            return refuse(string.format("bad packet sequence in fragment. expected %d, got %d",
                r.sequence, h.sequence))
        end
        local canonical
        canonical, r.canonical_bytes = is_canonical(tvb, h)
        if not canonical then
            return refuse("non-canonical packet header in fragment")
        end
        r.chunk_offset = FRAGMENT_HEADER_BYTES + h.length
    end
    r.fragment_bytes = available - r.chunk_offset
    if r.fragment_bytes > fragment_size then
        return refuse(string.format("fragment bytes %d > fragment size %d", r.fragment_bytes,
            fragment_size))
    end
    if r.fragment_bytes < fragment_size and r.fragment_id ~= r.num_fragments - 1 then
        return refuse(string.format(
            "fragment %d is %d bytes, which is not the expected fragment size %d",
            r.fragment_id, r.fragment_bytes, fragment_size))
    end
    return r
end

-- The whole receive path for one datagram, without state: the size test
-- that comes before the dispatch on bit 0, then one of the two readers, then
-- for a regular packet the test of its payload size.
local function read_datagram(tvb)
    local n = tvb:reported_len()
    local max_packet_size = orrim.prefs.max_packet_size
    local d = { n = n, refusals = {} }
    d.kind = (n >= 1 and has_bit(tvb(0, 1):uint(), 0x01)) and 1 or 0
    local limit = max_packet_size + FRAGMENT_HEADER_BYTES + MAX_PACKET_HEADER_BYTES
    if n > limit then
        d.refusals[1] = string.format(
            "packet too large to receive. packet is at least %d bytes, maximum is %d",
            n - FRAGMENT_HEADER_BYTES - MAX_PACKET_HEADER_BYTES, max_packet_size)
        return d
    end
    if d.kind == 1 then
        d.fragment = read_fragment(tvb, n, orrim.prefs.max_fragments, orrim.prefs.fragment_size)
        d.refusals = d.fragment.refusals
        return d
    end
    d.header = read_packet_header(tvb, 0, n)
    if d.header.refusal then
        d.refusals[1] = d.header.refusal
        return d
    end
    d.payload_offset = d.header.length
    local payload_bytes = n - d.header.length
    if payload_bytes > max_packet_size then
        d.refusals[1] = string.format(
            "packet too large to receive. packet is at %d bytes, maximum is %d",
            payload_bytes, max_packet_size)
    end
    return d
end

-- Acknowledged sequences, newest first: bit i stands for ack - i.
local function acked_list(ack, ack_bits)
    local list = {}
    for i = 0, 31 do
        if has_bit(ack_bits, 2 ^ i) then
            list[#list + 1] = (ack - i) % 65536
        end
    end
    return list
end

local function add_prefix(tree, tvb, offset, regular)
    local item = tree:add(f.prefix, tvb(offset, 1))
    item:add(f.prefix_fragment, tvb(offset, 1))
    if regular then
        item:add(f.prefix_bits0, tvb(offset, 1))
        item:add(f.prefix_bits1, tvb(offset, 1))
        item:add(f.prefix_bits2, tvb(offset, 1))
        item:add(f.prefix_bits3, tvb(offset, 1))
        item:add(f.prefix_distance, tvb(offset, 1))
        item:add(f.prefix_unused, tvb(offset, 1))
    end
end

-- Shows a packet header as far as the reader got; `sequence_field` is
-- orrim.sequence for a regular packet, orrim.embedded_sequence in fragment 0.
local function add_packet_header(tree, tvb, h, sequence_field)
    if not h.prefix then
        return
    end
    add_prefix(tree, tvb, h.offset, true)
    if not h.sequence then
        return
    end
    tree:add_le(sequence_field, tvb(h.offset + 1, 2))
    if h.ack_distance then
        tree:add(f.ack_distance, tvb(h.offset + 3, 1))
        tree:add(f.ack, tvb(h.offset + 3, 1), h.ack):set_generated()
    elseif h.ack then
        tree:add_le(f.ack, tvb(h.offset + 3, 2))
    end
    if not h.ack_bits then
        return
    end
    for _, b in ipairs(h.bits_bytes) do
        local value = tvb(b.offset, 1):uint()
        tree:add(f.ack_bits_byte, tvb(b.offset, 1), value, string.format(
            "Ack bits byte %d: 0x%02x (bits %d to %d)", b.k, value, 8 * b.k, 8 * b.k + 7))
    end
    local bits_range = tvb(h.bits_offset, #h.bits_bytes)
    tree:add(f.ack_bits, bits_range, h.ack_bits):set_generated()
    local list = acked_list(h.ack, h.ack_bits)
    local acked_tree = tree:add(orrim, bits_range,
        string.format("Acknowledged sequences (%d)", #list))
    acked_tree:set_generated()
    for _, s in ipairs(list) do
        acked_tree:add(f.acked, bits_range, s):set_generated()
    end
    tree:add(f.header_length, tvb(h.offset, h.length), h.length):set_generated()
end

local function ack_summary(h)
    if not h or not h.ack_bits then
        return ""
    end
    return string.format(" ack %d [%s]", h.ack, table.concat(acked_list(h.ack, h.ack_bits), ","))
end

local function hex_bytes(bytes)
    local parts = {}
    for i, b in ipairs(bytes) do
        parts[i] = string.format("%02X", b)
    end
    return table.concat(parts, " ")
end

local function add_payload(tree, tvb, offset, n)
    local bytes = n - offset
    tree:add(f.payload_length, tvb(offset, bytes), bytes):set_generated()
    if bytes > 0 then
        tree:add(f.payload, tvb(offset, bytes))
    end
end

-- The messages of a payload at [offset, n), as the message library reads
-- them; returns their count and, when the library would refuse the
-- payload for its form, the reason it logs.
local function add_messages(tree, tvb, offset, n)
    local count = 0
    local at = offset
    local summary = {}
    while at < n do
        local head = tvb(at, 1):uint()
        local long = has_bit(head, 0x20)
        local has_id = has_bit(head, 0x40)
        local slice = has_bit(head, 0x80)
        local fixed_bytes = 1 + (has_id and 2 or 0) + (slice and 2 or 0)
        if (slice and not has_id) or n - at < fixed_bytes then
            return count, "truncated or malformed message", summary
        end
        local cursor = at + 1
        local id, slice_index, total
        if has_id then
            id = tvb(cursor, 2):le_uint()
            cursor = cursor + 2
        end
        if slice then
            slice_index = tvb(cursor, 2):le_uint()
            cursor = cursor + 2
        end
        if n - cursor < (slice_index == 0 and 4 or 0) + (long and 2 or 1) then
            return count, "truncated or malformed message", summary
        end
        if slice_index == 0 then
            total = tvb(cursor, 4):le_uint()
            cursor = cursor + 4
        end
        local length = long and tvb(cursor, 2):le_uint() or tvb(cursor, 1):uint()
        cursor = cursor + (long and 2 or 1)
        if n - cursor < length then
            return count, "truncated or malformed message", summary
        end
        local item = tree:add(f.message, tvb(at, cursor - at + length))
        item:set_text(string.format("Message: channel %d%s%s, %d bytes", head % 32,
            id and (", id " .. id) or "",
            slice and string.format(", slice %d%s", slice_index,
                total and string.format(" of a message of %d bytes", total) or "") or "",
            length))
        local head_item = item:add(f.message_head, tvb(at, 1))
        head_item:add(f.message_channel, tvb(at, 1))
        head_item:add(f.message_long, tvb(at, 1))
        head_item:add(f.message_has_id, tvb(at, 1))
        head_item:add(f.message_slice, tvb(at, 1))
        if id then
            item:add_le(f.message_id, tvb(at + 1, 2))
        end
        if slice then
            item:add_le(f.message_slice_index, tvb(at + 3, 2))
            if total then
                item:add_le(f.message_total, tvb(at + 5, 4))
            end
        end
        item:add_le(f.message_length, tvb(cursor - (long and 2 or 1), long and 2 or 1))
        if length > 0 then
            item:add(f.message_bytes, tvb(cursor, length))
        end
        count = count + 1
        summary[count] = (head % 32) .. (id and (":" .. id) or "")
        at = cursor + length
    end
    return count, nil, summary
end

local function show_messages(tree, tvb, offset, n)
    local messages_tree = tree:add(orrim, tvb(offset, n - offset), "Messages")
    local count, refusal, summary = add_messages(messages_tree, tvb, offset, n)
    messages_tree:add(f.message_count, tvb(offset, n - offset), count):set_generated()
    messages_tree:append_text(string.format(" (%d)", count))
    if refusal then
        messages_tree:add(f.message_refusal, tvb(offset, n - offset), refusal)
            :add_proto_expert_info(e_messages_refused, refusal)
        return " msgs [refused: " .. refusal .. "]"
    end
    return " msgs [" .. table.concat(summary, ",") .. "]"
end

local function show_regular(tree, tvb, d, messages)
    local h = d.header
    if h then
        add_packet_header(tree, tvb, h, f.sequence)
        if h.ack_bits then
            local canonical, bytes = is_canonical(tvb, h)
            if not canonical then
                tree:add_proto_expert_info(e_non_canonical, string.format(
                    "Non-canonical packet header, accepted in a regular packet; the writer " ..
                    "encodes these values as %s", hex_bytes(bytes)))
            end
            add_payload(tree, tvb, h.length, d.n)
        end
    end
    local info = string.format("regular (%d bytes)", d.n)
    if h and h.sequence then
        info = "seq " .. h.sequence .. ack_summary(h)
    end
    if messages and h and h.ack_bits and #d.refusals == 0 then
        info = info .. show_messages(tree, tvb, h.length, d.n)
    end
    return info
end

local function show_fragment(tree, tvb, d)
    local r = d.fragment
    local unread = string.format("fragment (%d bytes)", d.n)
    if not r then
        return unread
    end
    if r.prefix then
        add_prefix(tree, tvb, 0, false)
    end
    if not r.sequence then
        return unread
    end
    tree:add_le(f.sequence, tvb(1, 2))
    tree:add(f.fragment_id, tvb(3, 1))
    tree:add(f.fragment_count, tvb(4, 1), r.num_fragments)
        :append_text(string.format(" (byte %d)", r.num_fragments - 1))
    local info = string.format("frag %d/%d of seq %d", r.fragment_id, r.num_fragments, r.sequence)
    local h = r.header
    if h then
        local length = h.length or (d.n - FRAGMENT_HEADER_BYTES)
        local header_tree = tree:add(orrim, tvb(FRAGMENT_HEADER_BYTES, length), "Packet header")
        add_packet_header(header_tree, tvb, h, f.embedded_sequence)
        if h.length then
            header_tree:append_text(string.format(" (%d bytes)", h.length))
        end
        if r.canonical_bytes and r.chunk_offset == FRAGMENT_HEADER_BYTES then
            header_tree:add_proto_expert_info(e_non_canonical, string.format(
                "Non-canonical packet header; the writer encodes these values as %s",
                hex_bytes(r.canonical_bytes)))
        end
        if r.chunk_offset ~= FRAGMENT_HEADER_BYTES then
            info = info .. ack_summary(h)
        end
    end
    if r.fragment_bytes then
        add_payload(tree, tvb, r.chunk_offset, d.n)
    end
    return info
end

-- Adds the datagram's tree and returns the Info column's text.
-- `messages`: decode a regular payload's messages.
local function dissect_datagram(tvb, tree, messages)
    local d = read_datagram(tvb)
    local root = tree:add(orrim, tvb())
    root:add(f.kind, tvb(0, math.min(1, d.n)), d.kind):set_generated()
    local info
    if d.kind == 1 then
        info = show_fragment(root, tvb, d)
    else
        info = show_regular(root, tvb, d, messages)
    end
    root:append_text(", " .. info)
    for _, text in ipairs(d.refusals) do
        root:add(f.refusal, tvb(), text):add_proto_expert_info(e_refused, text)
    end
    if #d.refusals > 0 then
        info = info .. " [refused: " .. table.concat(d.refusals, "; ") .. "]"
    end
    return info
end

local function dissect(tvb, pinfo, tree)
    pinfo.cols.protocol = "orrim"
    pinfo.cols.info:set(dissect_datagram(tvb, tree, orrim.prefs.messages))
    return tvb:reported_len()
end

function orrim.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree)
end

-- Any UDP datagram may look like a regular orrim packet, so the heuristic is
-- off unless asked for, and then takes only what a receiver would accept.
local function heuristic(tvb, pinfo, tree)
    if not orrim.prefs.heuristic or tvb:len() ~= tvb:reported_len() then
        return false
    end
    if #read_datagram(tvb).refusals > 0 then
        return false
    end
    dissect(tvb, pinfo, tree)
    return true
end
orrim:register_heuristic("udp", heuristic)

-- The connection layer of liborrim_connections (docs/WIRE.md, "The
-- connection layer"): a protocol of its own, orrim_connections, since its
-- first byte (a kind from 1 to 8, flags in the high four bits) would read as
-- an orrim prefix byte. Its payloads carry an orrim datagram after the
-- session id, decoded by the dissector above with their messages.
local conn = Proto("orrim_connections", "orrim connection layer")

local SEALED_FLAG = 0x10

conn.prefs.udp_port = Pref.uint("UDP port", 0,
    "UDP port whose datagrams are decoded as orrim's connection layer (0: none); it takes " ..
    "the port over from the orrim datagram dissector")
conn.prefs.heuristic = Pref.bool("Try on every UDP port", false,
    "Decode any UDP datagram, whatever its port, that has the exact form of a connection " ..
    "datagram as the library sends it")

local conn_kinds = {
    [1] = "request", [2] = "challenge", [3] = "answer", [4] = "accept", [5] = "denial",
    [6] = "payload", [7] = "keepalive", [8] = "disconnect",
}
local reasons = {
    [0] = "closed", [1] = "closed by peer", [2] = "timed out", [3] = "denied", [4] = "full",
    [5] = "version mismatch", [6] = "application mismatch", [7] = "replaced", [8] = "link lost",
}
local DENIAL_REASON_FIRST = 3
local DENIAL_REASON_LAST = 6

local cf = {
    kind = ProtoField.uint8("orrim_connections.kind", "Kind", base.DEC, conn_kinds, 0x0F),
    flags = ProtoField.uint8("orrim_connections.flags", "Flags", base.HEX, nil, 0xF0,
        "None is defined; a datagram with any is dropped"),
    sealed = ProtoField.bool("orrim_connections.flags.sealed", "Sealed", 8, nil, SEALED_FLAG,
        "Kept for datagrams sealed by a later authenticated encryption"),
    version = ProtoField.uint16("orrim_connections.version", "Protocol version", base.DEC),
    application_id = ProtoField.uint64("orrim_connections.application_id", "Application id",
        base.HEX),
    nonce = ProtoField.uint64("orrim_connections.nonce", "Client nonce", base.HEX, nil, nil,
        "Drawn by the client for its attempt; every reply echoes it"),
    stamp = ProtoField.uint64("orrim_connections.stamp", "Server stamp", base.HEX, nil, nil,
        "The server's time when it sent the challenge, as the bits of a double"),
    stamp_time = ProtoField.double("orrim_connections.stamp_time", "Server time (s)"),
    mac = ProtoField.bytes("orrim_connections.mac", "MAC",
        base.NONE, "SipHash-2-4, 128 bits, under the server's key"),
    key_share = ProtoField.bytes("orrim_connections.key_share", "Key share (kept, zeros)"),
    padding = ProtoField.bytes("orrim_connections.padding", "Padding"),
    session = ProtoField.uint64("orrim_connections.session", "Session id", base.HEX),
    reason = ProtoField.uint8("orrim_connections.reason", "Reason", base.DEC, reasons),
    trailing = ProtoField.bytes("orrim_connections.trailing", "Trailing bytes (ignored)"),
    refusal = ProtoField.string("orrim_connections.refusal", "Refused",
        "Why the connection library drops this datagram for its form alone"),
}
conn.fields = cf

local e_conn_refused = ProtoExpert.new("orrim_connections.refused",
    "Dropped by the connection library", expert.group.MALFORMED, expert.severity.ERROR)
conn.experts = { e_conn_refused }

local field_bytes = {
    version = 2, application_id = 8, nonce = 8, stamp = 8, mac = 16, key_share = 32,
    session = 8, reason = 1,
}

-- Each kind's fields after the first byte, and the bytes the library sends
-- of it, which are also the fewest it takes; a request is padded with zeros
-- to 80 bytes, a payload's orrim datagram follows its session id.
local layouts = {
    [1] = { bytes = 80, fields = { "version", "application_id", "nonce", "key_share" },
            rest = "padding" },
    [2] = { bytes = 65, fields = { "nonce", "stamp", "mac", "key_share" } },
    [3] = { bytes = 75, fields = { "version", "application_id", "nonce", "stamp", "mac",
                                   "key_share" } },
    [4] = { bytes = 17, fields = { "nonce", "session" } },
    [5] = { bytes = 10, fields = { "nonce", "reason" } },
    [6] = { bytes = 9, fields = { "session" }, rest = "datagram" },
    [7] = { bytes = 9, fields = { "session" } },
    [8] = { bytes = 9, fields = { "session" } },
}

-- The tests the library makes of a datagram's form, in its order: the
-- kind, its fields' values by name, and the first refusal.
local function read_connection_datagram(tvb)
    local n = tvb:reported_len()
    local c = { n = n, values = {}, offsets = {} }
    if n < 1 then
        c.refusal = "empty datagram"
        return c
    end
    local first = tvb(0, 1):uint()
    c.kind = first % 16
    c.flags = first - c.kind
    if c.flags ~= 0 then
        c.refusal = string.format("flags 0x%02x set (0x10 is kept for sealed datagrams)", c.flags)
        return c
    end
    c.layout = layouts[c.kind]
    if not c.layout then
        c.refusal = string.format("unknown kind %d", c.kind)
        return c
    end
    if n < c.layout.bytes then
        c.refusal = string.format("%s of %d bytes, shorter than its %d", conn_kinds[c.kind], n,
            c.layout.bytes)
        return c
    end
    local at = 1
    for _, name in ipairs(c.layout.fields) do
        c.offsets[name] = at
        at = at + field_bytes[name]
    end
    c.fields_end = at
    if c.kind == 5 then
        c.reason = tvb(c.offsets.reason, 1):uint()
        if c.reason < DENIAL_REASON_FIRST or c.reason > DENIAL_REASON_LAST then
            c.refusal = string.format("reason %d is no denial's", c.reason)
        end
    end
    return c
end

local function hex64(tvb, offset)
    return "0x" .. tvb(offset, 8):le_uint64():tohex()
end

local function add_connection_fields(tree, tvb, c)
    for _, name in ipairs(c.layout.fields) do
        local range = tvb(c.offsets[name], field_bytes[name])
        if name == "mac" or name == "key_share" then
            tree:add(cf[name], range)
        else
            tree:add_le(cf[name], range)
        end
        if name == "stamp" then
            tree:add(cf.stamp_time, range, range:le_float()):set_generated()
        end
    end
    local rest = c.n - c.fields_end
    if rest > 0 and c.layout.rest ~= "datagram" then
        tree:add(c.layout.rest == "padding" and cf.padding or cf.trailing,
            tvb(c.fields_end, rest))
    end
end

local function connection_info(tvb, c)
    local o = c.offsets
    local name = conn_kinds[c.kind]
    if c.kind == 1 then
        return string.format("request v%d app %s nonce %s", tvb(o.version, 2):le_uint(),
            hex64(tvb, o.application_id), hex64(tvb, o.nonce))
    elseif c.kind == 2 or c.kind == 3 then
        return string.format("%s nonce %s stamp %.3f s", name, hex64(tvb, o.nonce),
            tvb(o.stamp, 8):le_float())
    elseif c.kind == 4 then
        return string.format("accept nonce %s session %s", hex64(tvb, o.nonce),
            hex64(tvb, o.session))
    elseif c.kind == 5 then
        return string.format("denial nonce %s (%s)", hex64(tvb, o.nonce),
            reasons[c.reason] or "unknown reason")
    end
    return string.format("%s session %s", name, hex64(tvb, o.session))
end

local function dissect_connection(tvb, pinfo, tree)
    local c = read_connection_datagram(tvb)
    pinfo.cols.protocol = "orrim-conn"
    local root = tree:add(conn, tvb())
    local info
    if c.kind then
        local kind_item = root:add(cf.kind, tvb(0, 1))
        kind_item:add(cf.flags, tvb(0, 1))
        kind_item:add(cf.sealed, tvb(0, 1))
    end
    if c.fields_end then
        add_connection_fields(root, tvb, c)
        info = connection_info(tvb, c)
    else
        info = c.kind and (conn_kinds[c.kind] or "kind " .. c.kind) or "empty"
        info = string.format("%s (%d bytes)", info, c.n)
    end
    root:append_text(", " .. info)
    if c.refusal then
        root:add(cf.refusal, tvb(), c.refusal):add_proto_expert_info(e_conn_refused, c.refusal)
        info = info .. " [refused: " .. c.refusal .. "]"
    elseif c.layout.rest == "datagram" then
        local datagram = tvb(c.fields_end, c.n - c.fields_end):tvb()
        info = info .. ": " .. dissect_datagram(datagram, tree, true)
    end
    pinfo.cols.info:set(info)
    return c.n
end

function conn.dissector(tvb, pinfo, tree)
    return dissect_connection(tvb, pinfo, tree)
end

local function all_zero(tvb, offset, bytes)
    for i = offset, offset + bytes - 1 do
        if tvb(i, 1):uint() ~= 0 then
            return false
        end
    end
    return true
end

-- Off unless asked for. It takes a datagram only in the exact form the
-- library sends: a handshake datagram of its kind's length, with its key
-- share room (and a request's padding) zero, a payload whose orrim datagram
-- a receiver would accept.
local function connection_heuristic(tvb, pinfo, tree)
    if not conn.prefs.heuristic or tvb:len() ~= tvb:reported_len() then
        return false
    end
    local c = read_connection_datagram(tvb)
    if c.refusal then
        return false
    end
    if c.layout.rest == "datagram" then
        if #read_datagram(tvb(c.fields_end, c.n - c.fields_end):tvb()).refusals > 0 then
            return false
        end
    elseif c.n ~= c.layout.bytes then
        return false
    end
    local key_share = c.offsets.key_share
    if key_share and not all_zero(tvb, key_share, c.n - key_share) then
        return false
    end
    dissect_connection(tvb, pinfo, tree)
    return true
end
conn:register_heuristic("udp", connection_heuristic)

-- The ports of both protocols. The connection layer's is added last, so that
-- it takes a port that both preferences name.
local udp_ports = DissectorTable.get("udp.port")
local registered = { orrim = 0, conn = 0 }

local function register_ports()
    if registered.orrim ~= 0 then
        udp_ports:remove(registered.orrim, orrim)
    end
    if registered.conn ~= 0 then
        udp_ports:remove(registered.conn, conn)
    end
    registered.orrim = orrim.prefs.udp_port
    registered.conn = conn.prefs.udp_port
    if registered.orrim ~= 0 then
        udp_ports:add(registered.orrim, orrim)
    end
    if registered.conn ~= 0 then
        udp_ports:add(registered.conn, conn)
    end
end

local function ports_changed()
    if orrim.prefs.udp_port ~= registered.orrim or conn.prefs.udp_port ~= registered.conn then
        register_ports()
    end
end
orrim.prefs_changed = ports_changed
conn.prefs_changed = ports_changed

register_ports()
udp_ports:add_for_decode_as(orrim)
udp_ports:add_for_decode_as(conn)

-- UDP hands no datagram of 0 bytes to the dissector of its port, yet a
-- receiver reads one: an orrim endpoint as a regular packet, and refuses
-- it; the connection library drops it. A post-dissector catches them on
-- every port where either protocol is registered or decoded as.
local udp_length = Field.new("udp.length")
local udp_srcport = Field.new("udp.srcport")
local udp_dstport = Field.new("udp.dstport")

local function decoded_as(port)
    local dissector = port and udp_ports:get_dissector(port.value)
    return dissector and tostring(dissector):lower()
end

local empty = Proto("orrim_empty", "orrim datagrams of 0 bytes")
function empty.dissector(tvb, pinfo, tree)
    local length = udp_length()
    if not length or length.value ~= 8 then
        return
    end
    local nothing = tvb:range(tvb:len(), 0):tvb()
    local source, destination = decoded_as(udp_srcport()), decoded_as(udp_dstport())
    if source == "orrim" or destination == "orrim" then
        dissect(nothing, pinfo, tree)
    elseif source == "orrim_connections" or destination == "orrim_connections" then
        dissect_connection(nothing, pinfo, tree)
    end
end
register_postdissector(empty)
