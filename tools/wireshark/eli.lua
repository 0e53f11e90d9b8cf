-- Wireshark / tshark dissector for the traffic of the zeq PD:
--   UDP 60000 and 60001  ELI datagrams (fragment header, ELIHeader, platform messages)
--   UDP 60421            monitoring lines ("$3_", "$4_", "$5_")
--
-- Load it for one run:   tshark -X lua_script:eli.lua -r capture.pcap
-- or install it:         cmake --install puts it in Wireshark's global Lua plugin folder.
--
-- Reassembly follows the receiver exactly: one slot per receiver, platform ID and channel ID,
-- fragments taken in capture order, and each case the receiver rejects shown as expert info, so a
-- capture tells what the PD (or the PF manager) made of every datagram. Wireshark's Lua API has no
-- fragment table for UDP (its desegmentation works on TCP streams only), so the slots are kept
-- here, filled on the first pass over the capture and looked up on later passes; a completed
-- message becomes a data source of its own ("Reassembled ELI message") like Wireshark's own
-- reassembly shows it.

-- Loaded twice (installed as a plugin and named again with -X lua_script:), the second copy
-- steps aside: Wireshark refuses two protocols of one name.
for _, name in ipairs(Dissector.list()) do
    if name == "eli" then
        return
    end
end

set_plugin_info({
    version = "1.0.0",
    description = "ELI (ECOA Logical Interface) and platform monitoring lines of the zeq PD",
})

local ELI_PORTS = { 60000, 60001 }
local MONITORING_PORT = 60421

local PAYLOAD_SIZE = 65503 -- data bytes of a full fragment
-- The platform's senders cut messages into at most five fragments, and its receivers refuse a
-- BEGIN that announces more.
local MAX_MESSAGE_SIZE = 5 * PAYLOAD_SIZE
local HEADER_SIZE = 20 -- ELIHeader
local ECOA_MARK = 0xEC0A
local EUID_ALL = 0xFFFFFFFF

local PART_BEGIN, PART_MIDDLE, PART_END, PART_BEGIN_END = 0x00, 0x10, 0x20, 0x30
local part_names = {
    [PART_BEGIN] = "BEGIN",
    [PART_MIDDLE] = "MIDDLE",
    [PART_END] = "END",
    [PART_BEGIN_END] = "BEGIN-END",
}
-- Wireshark shows a masked field shifted down, so the field's names are indexed 0 to 3.
local part_field_names = {}
for value, name in pairs(part_names) do
    part_field_names[value / 16] = name
end

local DOMAIN_SERVICE_OP, DOMAIN_PD = 1, 2
local domain_names = {
    [DOMAIN_SERVICE_OP] = "ELI_DOMAIN_SERVICE_OP",
    [DOMAIN_PD] = "ELI_DOMAIN_PD",
}

local PLATFORM_STATUS, PLATFORM_STATUS_REQUEST, UNKNOWN_OPERATION, VERSIONED_DATA_PULL = 1, 2, 3, 4
local pd_message_names = {
    [PLATFORM_STATUS] = "PLATFORM_STATUS",
    [PLATFORM_STATUS_REQUEST] = "PLATFORM_STATUS_REQUEST",
    [UNKNOWN_OPERATION] = "UNKNOWN_OPERATION",
    [VERSIONED_DATA_PULL] = "VERSIONED_DATA_PULL",
}

local status_names = { [0] = "PD_STATUS_DOWN", [1] = "PD_STATUS_UP" }
local euid_names = { [EUID_ALL] = "EUID_ALL" }

local eli = Proto("eli", "ECOA Logical Interface")

local f = {
    plid = ProtoField.uint8("eli.plid", "Platform ID", base.DEC, nil, 0x0F),
    part = ProtoField.uint8("eli.part", "Message part", base.DEC, part_field_names, 0x30),
    spare = ProtoField.uint8("eli.spare", "Spare bits", base.HEX, nil, 0xC0),
    chanid = ProtoField.uint8("eli.chanid", "Channel ID", base.DEC),
    counter = ProtoField.uint16("eli.counter", "Fragment counter", base.DEC),
    data = ProtoField.bytes("eli.data", "Fragment data"),
    data_len = ProtoField.uint32("eli.data_len", "Fragment data length", base.DEC),

    mark = ProtoField.uint16("eli.mark", "ECOA mark", base.HEX),
    version = ProtoField.uint8("eli.version", "Version", base.DEC),
    domain = ProtoField.uint8("eli.domain", "Domain", base.DEC, domain_names),
    logical_platform = ProtoField.uint32("eli.logical_platform", "Logical platform", base.DEC),
    msg_id = ProtoField.uint32("eli.msg_id", "Platform message ID", base.DEC, pd_message_names),
    uid = ProtoField.uint32("eli.uid", "Service operation UID", base.HEX),
    id = ProtoField.uint32("eli.id", "ID", base.DEC_HEX),
    payload_size = ProtoField.uint32("eli.payload_size", "Payload size", base.DEC),
    sequence_number = ProtoField.uint32("eli.sequence_number", "Sequence number", base.DEC),
    payload = ProtoField.bytes("eli.payload", "Payload"),

    status = ProtoField.uint32("eli.platform.status", "Status", base.DEC, status_names),
    deployment_id = ProtoField.uint32("eli.platform.deployment_id", "Deployment ID", base.DEC),
    euid = ProtoField.uint32("eli.platform.euid", "EUID", base.HEX, euid_names),

    fragments = ProtoField.none("eli.fragments", "ELI fragments"),
    fragment = ProtoField.framenum("eli.fragment", "ELI fragment", base.NONE, frametype.NONE),
    fragment_count = ProtoField.uint32("eli.fragment.count", "ELI fragment count", base.DEC),
    reassembled_in = ProtoField.framenum("eli.reassembled_in", "Reassembled in", base.NONE, frametype.NONE),
    reassembled_length = ProtoField.uint32("eli.reassembled.length", "Reassembled ELI length", base.DEC),
    discarded_by = ProtoField.framenum("eli.discarded_by", "Discarded by", base.NONE, frametype.NONE),
}
eli.fields = f

-- What the receiver would reject (errors), and what it tolerates but a reader should notice.
local function rejected(name, text, group)
    return ProtoExpert.new("eli." .. name, text, group or expert.group.MALFORMED, expert.severity.ERROR)
end
local e = {
    too_short = rejected("too_short", "Datagram or message too short to read"),
    no_mark = rejected("no_mark", "Incorrect message format (no ECOA mark in ELI header)"),
    size_mismatch = rejected("size_mismatch", "Message size does not match the ELI header payload size"),
    begin_not_full = rejected("begin_not_full", "BEGIN fragment not of full size (65503)"),
    middle_not_full = rejected("middle_not_full", "MIDDLE fragment not of full size (65503)"),
    too_large = rejected("too_large", "BEGIN-END message with payload size > 65502"),
    beyond_limit = rejected("beyond_limit", "BEGIN announces more than the largest message of the platform (327515 bytes)"),
    overflow = rejected("overflow", "Fragment data beyond the size the ELI header announced"),
    no_begin = rejected("no_begin", "Fragment received before BEGIN", expert.group.SEQUENCE),
    short_payload = rejected("short_payload", "Payload shorter than its record"),
    second_message = ProtoExpert.new("eli.second_message",
        "2nd message from same sender without completing 1st: the open message is discarded",
        expert.group.SEQUENCE, expert.severity.WARN),
    unhandled = ProtoExpert.new("eli.unhandled", "Unhandled platform message type",
        expert.group.UNDECODED, expert.severity.NOTE),
    spare_set = ProtoExpert.new("eli.spare_set", "Spare bits 6-7 of the fragment header are set (ignored on receipt)",
        expert.group.PROTOCOL, expert.severity.NOTE),
    fragment = ProtoExpert.new("eli.fragment.info", "Fragment of a multi-fragment message",
        expert.group.REASSEMBLE, expert.severity.CHAT),
}
eli.experts = e

-- Reassembly state of the first pass: open slots by receiver, platform and channel, and what
-- each frame turned out to be.
local slots = {}
local frames = {}

function eli.init()
    slots = {}
    frames = {}
end

-- A big-endian unsigned field of a ByteArray.
local function be_uint(bytes, offset, size)
    local value = 0
    for i = offset, offset + size - 1 do
        value = value * 256 + bytes:get_index(i)
    end
    return value
end

-- The fragment data of a datagram as a ByteArray, or an empty one.
local function fragment_data(tvb)
    if tvb:len() <= 4 then
        return ByteArray.new()
    end
    return tvb(4):bytes()
end

-- One step of the receiver's state machine for a datagram; returns the record kept for the frame.
local function reassemble(pinfo, tvb)
    local result = { problems = {} }
    if tvb:len() < 4 then
        result.problems[#result.problems + 1] = { e.too_short, "Datagram shorter than the 4-byte fragment header" }
        return result
    end
    local byte0 = tvb(0, 1):uint()
    local part = bit32.band(byte0, 0x30)
    local plid = bit32.band(byte0, 0x0F)
    local chanid = tvb(1, 1):uint()
    local data = fragment_data(tvb)
    local len = data:len()
    local key = tostring(pinfo.dst) .. ":" .. pinfo.dst_port .. "/" .. plid .. "/" .. chanid
    local slot = slots[key]
    local function problem(expert_field, text)
        result.problems[#result.problems + 1] = { expert_field, text }
    end
    local function discard_open()
        if slot then
            problem(e.second_message, string.format(
                "2nd message from same sender without completing 1st: message opened in frame %d discarded",
                slot.frames[1]))
            slot.message.discarded_by = pinfo.number
            slots[key] = nil
            slot = nil
        end
    end

    if part == PART_BEGIN or part == PART_BEGIN_END then
        discard_open()
        if len < HEADER_SIZE then
            problem(e.too_short, "Fragment data shorter than the 20-byte ELI header")
            return result
        end
        if be_uint(data, 0, 2) ~= ECOA_MARK then
            problem(e.no_mark, "Incorrect message format (no ECOA mark in ELI header)")
            return result
        end
        local payload_size = be_uint(data, 12, 4)
        local expected = payload_size + HEADER_SIZE
        if part == PART_BEGIN then
            if len ~= PAYLOAD_SIZE then
                problem(e.begin_not_full, string.format("BEGIN fragment of %d data bytes, not of full size (65503)", len))
                return result
            end
            if expected > MAX_MESSAGE_SIZE then
                problem(e.beyond_limit, string.format(
                    "BEGIN announces %d bytes, more than the largest message of %d bytes", expected, MAX_MESSAGE_SIZE))
                return result
            end
            if expected < PAYLOAD_SIZE then
                problem(e.overflow, string.format("BEGIN announces %d bytes, less than its own 65503", expected))
                return result
            end
            local message = { frames = { pinfo.number }, sizes = { len }, expected = expected }
            slots[key] = { frames = message.frames, message = message, data = data, size = len }
            result.message = message
            return result
        end
        if payload_size > PAYLOAD_SIZE - 1 then
            problem(e.too_large, string.format("BEGIN-END message with payload size %d > 65502", payload_size))
            return result
        end
        if len ~= expected then
            problem(e.size_mismatch, string.format(
                "Message size received (%d) is not the same as ELI Header payload size + 20 (%d)", len, expected))
            return result
        end
        result.assembled = true -- the datagram itself holds the message
        return result
    end

    if not slot then
        problem(e.no_begin, (part == PART_MIDDLE and "MIDDLE" or "END") .. " received before BEGIN")
        return result
    end
    result.message = slot.message
    if part == PART_MIDDLE then
        if len ~= PAYLOAD_SIZE then
            problem(e.middle_not_full, string.format(
                "MIDDLE fragment of %d data bytes, not of full size (65503): dropped", len))
            result.message = nil
            return result
        end
        if slot.size + len > slot.message.expected then
            problem(e.overflow, string.format(
                "MIDDLE would pass the announced %d bytes: dropped", slot.message.expected))
            result.message = nil
            return result
        end
        slot.data:append(data)
        slot.size = slot.size + len
        slot.frames[#slot.frames + 1] = pinfo.number
        slot.message.sizes[#slot.message.sizes + 1] = len
        return result
    end

    -- END: the slot closes whatever the outcome.
    slots[key] = nil
    slot.frames[#slot.frames + 1] = pinfo.number
    slot.message.sizes[#slot.message.sizes + 1] = len
    local total = slot.size + len
    if total ~= slot.message.expected then
        problem(e.size_mismatch, string.format(
            "Total assembled size (%d) does not match expected payload size + 20 (%d): message discarded",
            total, slot.message.expected))
        slot.message.discarded_by = pinfo.number
        return result
    end
    slot.data:append(data)
    slot.message.reassembled_in = pinfo.number
    result.assembled = slot.data
    return result
end

local function add_problems(item, problems)
    for _, p in ipairs(problems) do
        item:add_proto_expert_info(p[1], p[2])
    end
end

-- The payload record of a platform message (a TvbRange, or nil when there is no payload);
-- returns a summary for the Info column.
local function dissect_platform_payload(id, payload, tree)
    local function need(size, name)
        local len = payload and payload:len() or 0
        if len < size then
            tree:add_proto_expert_info(e.short_payload, string.format(
                "%s payload of %d bytes, its record needs %d", name, len, size))
            return false
        end
        return true
    end
    if id == PLATFORM_STATUS then
        if not need(8, "PlatformStatus") then return "" end
        local sub = tree:add(payload, "PlatformStatus")
        sub:add(f.status, payload(0, 4))
        sub:add(f.deployment_id, payload(4, 4))
        local status = payload(0, 4):uint()
        return " " .. (status_names[status] or string.format("status %u (not up)", status))
    elseif id == VERSIONED_DATA_PULL or id == UNKNOWN_OPERATION then
        local name = id == VERSIONED_DATA_PULL and "VersionedDataPull" or "UnknownOperation"
        if not need(4, name) then return "" end
        local sub = tree:add(payload, name)
        sub:add(f.euid, payload(0, 4))
        local euid = payload(0, 4):uint()
        return " euid " .. (euid_names[euid] or string.format("0x%08x", euid))
    elseif id == PLATFORM_STATUS_REQUEST then
        if payload then tree:add(f.payload, payload) end
        return ""
    end
    if payload then tree:add(f.payload, payload) end
    tree:add_proto_expert_info(e.unhandled, "ELI_In received an unhandled message type")
    return ""
end

-- An ELIHeader (the buffer holds at least its 20 bytes) and as much of the payload as the buffer
-- holds; returns the Info text.
local function dissect_message(buf, tree, whole)
    local header = tree:add(buf(0, HEADER_SIZE), "ELI header")
    -- The mark is judged where the receiver tests it, on the first fragment.
    header:add(f.mark, buf(0, 2))
    header:add(f.version, buf(2, 1))
    header:add(f.domain, buf(3, 1))
    header:add(f.logical_platform, buf(4, 4))
    local domain = buf(3, 1):uint()
    local id = buf(8, 4):uint()
    local name
    if domain == DOMAIN_PD then
        header:add(f.msg_id, buf(8, 4))
        name = pd_message_names[id] or string.format("platform message %u", id)
    elseif domain == DOMAIN_SERVICE_OP then
        header:add(f.uid, buf(8, 4))
        name = string.format("service operation 0x%08x", id)
    else
        header:add(f.id, buf(8, 4))
        name = string.format("domain %u ID %u", domain, id)
    end
    header:add(f.payload_size, buf(12, 4))
    header:add(f.sequence_number, buf(16, 4))
    local info = name .. string.format(" from PD %u", buf(4, 4):uint())
    if not whole then
        return info
    end
    local payload_len = math.min(buf(12, 4):uint(), buf:len() - HEADER_SIZE)
    if domain == DOMAIN_PD then
        info = info .. dissect_platform_payload(id, payload_len > 0 and buf(HEADER_SIZE, payload_len) or nil, tree)
    elseif payload_len > 0 then
        tree:add(f.payload, buf(HEADER_SIZE, payload_len))
    end
    return info
end

local monitoring_dissector

function eli.dissector(tvb, pinfo, tree)
    if pinfo.dst_port == MONITORING_PORT then
        return monitoring_dissector(tvb, pinfo, tree)
    end
    pinfo.cols.protocol = "ELI"
    local record
    if pinfo.in_error_pkt then
        -- A datagram quoted by an ICMP error is the start of one that its receiver never took.
        record = { problems = {} }
    else
        record = frames[pinfo.number]
        if not record then
            record = reassemble(pinfo, tvb)
            frames[pinfo.number] = record
        end
    end

    local root = tree:add(eli, tvb())
    if tvb:len() < 4 then
        add_problems(root, record.problems)
        pinfo.cols.info = "ELI datagram of " .. tvb:len() .. " bytes [rejected: " .. record.problems[1][2] .. "]"
        return tvb:len()
    end
    local head = root:add(tvb(0, 4), "Fragment header")
    head:add(f.plid, tvb(0, 1))
    head:add(f.part, tvb(0, 1))
    local spare = head:add(f.spare, tvb(0, 1))
    if bit32.band(tvb(0, 1):uint(), 0xC0) ~= 0 then
        spare:add_proto_expert_info(e.spare_set)
    end
    head:add(f.chanid, tvb(1, 1))
    head:add(f.counter, tvb(2, 2))
    local part = bit32.band(tvb(0, 1):uint(), 0x30)
    local data_len = tvb:len() - 4
    root:add(f.data_len, data_len):set_generated()
    local info = string.format("%s plid %u chan %u #%u", part_names[part], bit32.band(tvb(0, 1):uint(), 0x0F),
        tvb(1, 1):uint(), tvb(2, 2):uint())
    add_problems(root, record.problems)

    local message = record.message
    if record.assembled and part == PART_BEGIN_END then
        info = info .. ": " .. dissect_message(tvb(4), root, true)
    elseif record.assembled then
        local whole = record.assembled:tvb("Reassembled ELI message")
        local list = root:add(f.fragments, tvb(4, 0)):set_text(string.format(
            "%d ELI fragments (%d bytes)", #message.frames, whole:len()))
        for i, number in ipairs(message.frames) do
            list:add(f.fragment, number):append_text(string.format(" (%d bytes)", message.sizes[i]))
        end
        list:add(f.fragment_count, #message.frames):set_generated()
        list:add(f.reassembled_length, whole:len()):set_generated()
        info = info .. " [reassembled from " .. #message.frames .. " fragments]: "
            .. dissect_message(whole(), root, true)
    else
        if data_len > 0 then
            root:add(f.data, tvb(4))
        end
        if data_len >= HEADER_SIZE and (part == PART_BEGIN or part == PART_BEGIN_END) then
            info = info .. ": " .. dissect_message(tvb(4), root, part == PART_BEGIN_END)
        end
        if message then
            root:add_proto_expert_info(e.fragment)
            if message.reassembled_in then
                root:add(f.reassembled_in, message.reassembled_in):set_generated()
            elseif message.discarded_by then
                root:add(f.discarded_by, message.discarded_by):set_generated()
            end
        end
    end
    if #record.problems > 0 then
        info = info .. " [rejected: " .. record.problems[#record.problems][2] .. "]"
    end
    if pinfo.in_error_pkt then
        info = "[quoted in ICMP error] " .. info
    end
    pinfo.cols.info = info
    return tvb:len()
end

-- Monitoring lines: "$3_<instance>:<STATE>", "$4_<source>~<level>/<s> <ns>:<text>",
-- "$5_<pd>~<level>/<s> <ns>:<text>".
local mon = Proto("ecoa_mon", "ECOA platform monitoring")

local kind_names = {
    ["$3_"] = "module state change",
    ["$4_"] = "container message",
    ["$5_"] = "module message",
}

local m = {
    kind = ProtoField.string("ecoa_mon.kind", "Kind"),
    line = ProtoField.string("ecoa_mon.line", "Line"),
    instance = ProtoField.string("ecoa_mon.instance", "Instance"),
    state = ProtoField.string("ecoa_mon.state", "State"),
    source = ProtoField.string("ecoa_mon.source", "Source"),
    level = ProtoField.string("ecoa_mon.level", "Level"),
    pd = ProtoField.string("ecoa_mon.pd", "PD"),
    seconds = ProtoField.int32("ecoa_mon.seconds", "Seconds"),
    nanoseconds = ProtoField.int32("ecoa_mon.nanoseconds", "Nanoseconds"),
    time = ProtoField.absolute_time("ecoa_mon.time", "Time", base.UTC),
    text = ProtoField.string("ecoa_mon.text", "Text"),
}
mon.fields = m

local me = {
    unknown_kind = ProtoExpert.new("ecoa_mon.unknown_kind", "Not a known monitoring line kind",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_format = ProtoExpert.new("ecoa_mon.bad_format", "Line does not follow the format of its kind",
        expert.group.MALFORMED, expert.severity.WARN),
}
mon.experts = me

-- "<head>~<level>/<s> <ns>:<text>" from offset `start`; adds the fields and returns the text.
local function dissect_timed(tvb, tree, line, start, head_field)
    local head, level, s, ns, text_start =
        line:match("^([^~]*)~([^/]*)/(%-?%d+) (%-?%d+):()", start)
    if not head then
        tree:add_proto_expert_info(me.bad_format)
        return line:sub(start)
    end
    local pos = start - 1
    tree:add(head_field, tvb(pos, #head))
    pos = pos + #head + 1
    tree:add(m.level, tvb(pos, #level))
    pos = pos + #level + 1
    tree:add(m.seconds, tvb(pos, #s), tonumber(s))
    pos = pos + #s + 1
    tree:add(m.nanoseconds, tvb(pos, #ns), tonumber(ns))
    -- The seconds are an unsigned 32-bit count printed as signed, so they read negative after 2038.
    local secs = tonumber(s) % 4294967296
    local stamp = NSTime.new(secs, tonumber(ns) % 1000000000)
    tree:add(m.time, tvb(start - 1, text_start - start - 1), stamp):set_generated()
    local text = line:sub(text_start)
    if #text > 0 then
        tree:add(m.text, tvb(text_start - 1, #text))
    end
    return level .. ": " .. text
end

monitoring_dissector = function(tvb, pinfo, tree)
    pinfo.cols.protocol = "ECOA-MON"
    local root = tree:add(mon, tvb())
    local line = tvb:raw()
    local kind = line:sub(1, 3)
    if tvb:len() > 0 then
        root:add(m.line, tvb())
    end
    if not kind_names[kind] then
        root:add_proto_expert_info(me.unknown_kind)
        pinfo.cols.info = "unknown kind: " .. line:gsub("%c", "."):sub(1, 60)
        return tvb:len()
    end
    root:add(m.kind, tvb(0, 3)):append_text(" (" .. kind_names[kind] .. ")")
    local summary
    if kind == "$3_" then
        local instance, state = line:match("^(.*):([^:]*)$", 4)
        if instance then
            root:add(m.instance, tvb(3, #instance))
            root:add(m.state, tvb(3 + #instance + 1, #state))
            summary = instance .. " " .. state
        else
            root:add_proto_expert_info(me.bad_format)
            summary = line:sub(4)
        end
    elseif kind == "$4_" then
        summary = dissect_timed(tvb, root, line, 4, m.source)
    else
        summary = dissect_timed(tvb, root, line, 4, m.pd)
    end
    pinfo.cols.info = kind .. " " .. summary:gsub("%c", function(c)
        return c == "\n" and "" or string.format("\\x%02x", c:byte())
    end)
    return tvb:len()
end

mon.dissector = function(tvb, pinfo, tree)
    if pinfo.dst_port ~= MONITORING_PORT and (pinfo.dst_port == ELI_PORTS[1] or pinfo.dst_port == ELI_PORTS[2]) then
        return eli.dissector(tvb, pinfo, tree)
    end
    return monitoring_dissector(tvb, pinfo, tree)
end

local udp_port = DissectorTable.get("udp.port")
for _, port in ipairs(ELI_PORTS) do
    udp_port:add(port, eli)
end
udp_port:add(MONITORING_PORT, mon)
