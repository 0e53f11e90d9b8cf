-- Wireshark / tshark dissector for the traffic of the zeq PD:
--   ELI datagrams (fragment header, ELI header, platform messages), UDP 60000 and 60001 by default
--   monitoring lines ("$3_", "$4_", "$5_"), UDP 60421 by default
--
-- Load it for one run:   tshark -X lua_script:eli.lua -r capture.pcap
-- or install it:         cmake --install puts it in Wireshark's global Lua plugin folder.
--
-- Preferences (Edit > Preferences > Protocols > ELI and ECOA_MON, or tshark -o name:value):
--   eli.udp_ports        ELI ports, "60000-60001"; 60001 is also the built-in SSyncP's port, which
--                        ELI takes while it is in this range and gives back when it leaves it
--   eli.heuristic        FALSE: also look for ELI on every other UDP port
--   ecoa_mon.udp_ports   monitoring ports, "60421"
--   ecoa_mon.heuristic   FALSE: also look for monitoring lines on every other UDP port
-- Decode As offers both protocols for any UDP port.
--
-- Reassembly follows the receiver exactly: one slot per receiver, platform ID and channel ID,
-- fragments taken in capture order by their length on the wire (a frame cut by the capture's
-- snapshot length still counts whole), the receiver's room for unfinished messages (platforms
-- other than the PF manager's hold at most three of the four largest messages; a BEGIN that does
-- not fit gives up messages that have waited 1 s, the oldest first, or is dropped) with the
-- frames' time stamps for the receiver's clock, and each case the receiver rejects shown as
-- expert info, so a capture tells what the PD (or the PF manager) made of every datagram. Where a
-- capture cannot show what the receiver saw (messages begun before the capture started,
-- datagrams the capture lost, a PD started within it), a note in the tree says so. A test holds
-- all of this to the platform's own reassembly (tests/tools/eli_dissector_differential_test.cpp).
--
-- This Wireshark's Lua API has no fragment table for UDP (its desegmentation serves TCP streams
-- only), so the slots are kept here, filled on the first pass over the capture; a frame keeps a
-- record for later passes only when it took part in a message of several fragments, was rejected
-- or carries a note. A completed message becomes a data source of its own ("Reassembled ELI
-- message") like Wireshark's own reassembly shows it; its bytes are the one copy of it that is
-- kept.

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

-- Wireshark's own words for a frame that the snapshot length cut short.
local SHORT_INFO = "[Packet size limited during capture]"

local eli = Proto("eli", "ECOA Logical Interface")

local f = {
    fragment_header = ProtoField.none("eli.fragment_header", "Fragment header",
        "The 4 bytes that open every ELI datagram: platform ID and message part, channel ID, fragment counter"),
    plid = ProtoField.uint8("eli.plid", "Platform ID", base.DEC, nil, 0x0F,
        "Platform ID of the sender (bits 0-3 of byte 0); with the channel ID it names the receiver's reassembly slot"),
    part = ProtoField.uint8("eli.part", "Message part", base.DEC, part_field_names, 0x30,
        "Which part of a message the datagram carries (bits 4-5 of byte 0): 0 BEGIN, 1 MIDDLE, 2 END, 3 BEGIN-END"),
    spare = ProtoField.uint8("eli.spare", "Spare bits", base.HEX, nil, 0xC0,
        "Bits 6-7 of byte 0: 0 when sent, ignored on receipt"),
    chanid = ProtoField.uint8("eli.chanid", "Channel ID", base.DEC, nil, nil,
        "Channel of the sender (byte 1); the zeq PD always sends 1"),
    counter = ProtoField.uint16("eli.counter", "Fragment counter", base.DEC, nil, nil,
        "The sending circuit's counter, one value per fragment, 0 after 65535; receivers do not read it"),
    data_len = ProtoField.uint32("eli.data_len", "Fragment data length", base.DEC, nil, nil,
        "Bytes after the fragment header as sent, including any that the capture did not keep"),
    data = ProtoField.bytes("eli.data", "Fragment data", base.NONE,
        "The fragment's slice of its message, as far as captured"),

    header = ProtoField.none("eli.header", "ELI header",
        "The 20-byte ELIHeader that opens every ELI message"),
    mark = ProtoField.uint16("eli.mark", "ECOA mark", base.HEX, nil, nil,
        "0xEC0A in every ELI message; a first fragment without it is rejected"),
    version = ProtoField.uint8("eli.version", "Version", base.DEC, nil, nil,
        "ELI version: 2 in everything the zeq PD sends; ignored on receipt"),
    domain = ProtoField.uint8("eli.domain", "Domain", base.DEC, domain_names, nil,
        "What the ID names: 1 a service operation, 2 a platform message; the receiver drops any other domain"),
    logical_platform = ProtoField.uint32("eli.logical_platform", "Logical platform", base.DEC, nil, nil,
        "ID of the sending PD: 0 the PF manager, 1 the zeq PD"),
    msg_id = ProtoField.uint32("eli.msg_id", "Platform message ID", base.DEC, pd_message_names, nil,
        "The platform message, the ID of a message in domain 2"),
    uid = ProtoField.uint32("eli.uid", "Service operation UID", base.HEX, nil, nil,
        "The service operation, the ID of a message in domain 1"),
    id = ProtoField.uint32("eli.id", "ID", base.DEC_HEX, nil, nil,
        "The ID of a message in a domain that the receiver does not know"),
    payload_size = ProtoField.uint32("eli.payload_size", "Payload size", base.DEC, nil, nil,
        "Bytes of payload after the 20-byte header"),
    sequence_number = ProtoField.uint32("eli.sequence_number", "Sequence number", base.DEC, nil, nil,
        "0 in everything the zeq PD sends; ignored on receipt"),
    payload = ProtoField.bytes("eli.payload", "Payload", base.NONE,
        "Payload bytes of a message whose payload has no record here"),

    platform_status = ProtoField.none("eli.platform_status", "PlatformStatus",
        "Payload of PLATFORM_STATUS: the sender's status and deployment"),
    status = ProtoField.uint32("eli.platform.status", "Status", base.DEC, status_names, nil,
        "The sender's status: 0 down, 1 up; any other value counts as not up"),
    deployment_id = ProtoField.uint32("eli.platform.deployment_id", "Deployment ID", base.DEC, nil, nil,
        "The sender's deployment, 97314 from the zeq PD; ignored on receipt"),
    versioned_data_pull = ProtoField.none("eli.versioned_data_pull", "VersionedDataPull",
        "Payload of VERSIONED_DATA_PULL: the versioned-data item asked for"),
    unknown_operation = ProtoField.none("eli.unknown_operation", "UnknownOperation",
        "Payload of UNKNOWN_OPERATION: the versioned-data item it concerns"),
    euid = ProtoField.uint32("eli.platform.euid", "EUID", base.HEX, euid_names, nil,
        "A versioned-data item; 0xFFFFFFFF (EUID_ALL) asks for all of them"),

    fragments = ProtoField.none("eli.fragments", "ELI fragments",
        "The fragments a message was reassembled from"),
    fragment = ProtoField.framenum("eli.fragment", "ELI fragment", base.NONE, frametype.NONE, nil,
        "A frame that carried a fragment of this message"),
    fragment_count = ProtoField.uint32("eli.fragment.count", "ELI fragment count", base.DEC, nil, nil,
        "Fragments the message was reassembled from"),
    reassembled_in = ProtoField.framenum("eli.reassembled_in", "Reassembled in", base.NONE, frametype.NONE, nil,
        "The frame whose fragment completed this message (known once the whole capture has been read)"),
    reassembled_length = ProtoField.uint32("eli.reassembled.length", "Reassembled ELI length", base.DEC, nil, nil,
        "Bytes of the reassembled message"),
    age_from = ProtoField.framenum("eli.age_from", "Age from", base.NONE, frametype.NONE, nil,
        "The frame whose BEGIN this message's age runs from: a BEGIN on a slot whose message is still unfinished "
            .. "keeps that message's age"),
    discarded_by = ProtoField.framenum("eli.discarded_by", "Discarded by", base.NONE, frametype.NONE, nil,
        "The frame that made the receiver discard this unfinished message"),
    response_in = ProtoField.framenum("eli.response_in", "Response in", base.NONE, frametype.RESPONSE, nil,
        "The PLATFORM_STATUS inferred to answer this request: the first from the PD within the response window "
            .. "(known once the whole capture has been read, tshark -2)"),
    request_in = ProtoField.framenum("eli.request_in", "Request in", base.NONE, frametype.REQUEST, nil,
        "The PLATFORM_STATUS_REQUEST this status is inferred to answer"),
    response_time = ProtoField.relative_time("eli.response_time", "Response time",
        "Time from the request to the status inferred to answer it"),
    not_captured = ProtoField.uint32("eli.not_captured", "Bytes not captured", base.DEC, nil, nil,
        "Bytes of the message that the capture did not keep: fragments of it were cut by the snapshot length"),
    truncated = ProtoField.uint32("eli.truncated", "Bytes beyond the snapshot length", base.DEC, nil, nil,
        "Bytes of this datagram that the capture did not keep; they are counted in every length as sent"),
}
eli.fields = f

-- What the receiver would reject (errors), and what it tolerates but a reader should notice.
-- Each item's summary and filter name, by which the statistics name a kind.
local expert_kinds = {}
local function new_expert(name, text, group, severity)
    local item = ProtoExpert.new(name, text, group, severity)
    expert_kinds[item] = name .. ": " .. text
    return item
end
local function rejected(name, text, group)
    return new_expert("eli." .. name, text, group or expert.group.MALFORMED, expert.severity.ERROR)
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
    over_budget = rejected("over_budget",
        "BEGIN dropped: the receiver's unfinished messages leave no room for it", expert.group.SEQUENCE),
    over_share = rejected("over_share",
        "BEGIN dropped: the unfinished messages of platforms other than the PF manager's fill the room they may hold",
        expert.group.SEQUENCE),
    second_message = new_expert("eli.second_message",
        "2nd message from same sender without completing 1st: the open message is discarded",
        expert.group.SEQUENCE, expert.severity.WARN),
    given_up = new_expert("eli.given_up",
        "An unfinished message of 1 s or more is given up to make room for this BEGIN",
        expert.group.SEQUENCE, expert.severity.WARN),
    unhandled = new_expert("eli.unhandled", "Unhandled platform message type",
        expert.group.UNDECODED, expert.severity.NOTE),
    unknown_domain = new_expert("eli.unknown_domain", "Unknown domain: the receiver drops the message",
        expert.group.PROTOCOL, expert.severity.WARN),
    spare_set = new_expert("eli.spare_set", "Spare bits 6-7 of the fragment header are set (ignored on receipt)",
        expert.group.PROTOCOL, expert.severity.NOTE),
    fragment = new_expert("eli.fragment.info", "Fragment of a multi-fragment message",
        expert.group.REASSEMBLE, expert.severity.CHAT),
    -- Where the capture cannot show what the receiver saw.
    before_capture = new_expert("eli.before_capture",
        "The receiver may hold what came before the capture started", expert.group.SEQUENCE, expert.severity.NOTE),
    lost = new_expert("eli.lost", "Datagrams of this sender are not in the capture",
        expert.group.SEQUENCE, expert.severity.NOTE),
    started = new_expert("eli.started", "A PD starts here, with nothing unfinished",
        expert.group.SEQUENCE, expert.severity.NOTE),
    counter_back = new_expert("eli.counter_back",
        "A sender's fragment counter stays or goes back: a datagram repeated or out of order, or its sender started again",
        expert.group.SEQUENCE, expert.severity.NOTE),
    -- What the traffic around a frame says.
    heartbeat_gap = new_expert("eli.heartbeat_gap",
        "A PD's statuses further apart than its 5 s heartbeat and the tolerance", expert.group.SEQUENCE,
        expert.severity.WARN),
    no_response = new_expert("eli.no_response", "No status from the PD answered this request in time",
        expert.group.SEQUENCE, expert.severity.WARN),
}
eli.experts = e

eli.prefs.udp_ports = Pref.range("UDP ports", "60000-60001",
    "UDP ports whose datagrams are ELI: the PD receives on 60000, the PF manager on 60001. "
        .. "60001 is also the port of the built-in SSyncP dissector (mosh), which ELI takes from it "
        .. "while 60001 is in this range.", 65535)
eli.prefs.heuristic = Pref.bool("Look for ELI on other UDP ports", false,
    "Take a datagram on any other UDP port for the first fragment of an ELI message when it carries "
        .. "the ECOA mark and the sizes agree, and decode the rest of its conversation as ELI from there on. "
        .. "Wireshark lists this heuristic as eli_udp.")
eli.prefs.reassemble = Pref.bool("Reassemble fragmented messages", true,
    "Put each sender's fragments together as the receiver does, with its room for unfinished messages. "
        .. "Off, each datagram is shown alone, with what its receiver checks of it alone.")
eli.prefs.response_window = Pref.uint("Response window (ms)", 1000,
    "How long after a PLATFORM_STATUS_REQUEST the first PLATFORM_STATUS from the PD is taken for its answer. "
        .. "The protocol carries no key to pair them, so the pair is inferred.")
eli.prefs.heartbeat_tolerance = Pref.uint("Heartbeat tolerance (ms)", 1000,
    "How much further apart than 5 s a PD's statuses may come before the gap is flagged: the PD sends its "
        .. "status every 5 s plus the work of its supervision cycle.")

-- The preferences that each frame reads, as plain values: a preference is a call into Wireshark.
-- Read again whenever they change and at each capture's start.
local reassembling, window_ms, tolerance_ms = true, 1000, 1000
local function read_settings()
    reassembling = eli.prefs.reassemble
    window_ms, tolerance_ms = eli.prefs.response_window, eli.prefs.heartbeat_tolerance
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
    kind = ProtoField.string("ecoa_mon.kind", "Kind",
        "$3_ a module instance's lifecycle state, $4_ a container message, $5_ a module message"),
    line = ProtoField.string("ecoa_mon.line", "Line", "The whole monitoring line"),
    instance = ProtoField.string("ecoa_mon.instance", "Instance",
        "The module instance whose state changed ($3_)"),
    state = ProtoField.string("ecoa_mon.state", "State",
        "The instance's new lifecycle state: IDLE, READY or RUNNING ($3_)"),
    source = ProtoField.string("ecoa_mon.source", "Source",
        "Who logged the container message ($4_): the PD's own platform code (zeq) or the code every PD shares (GENERIC)"),
    level = ProtoField.string("ecoa_mon.level", "Level", "Log level of the message"),
    pd = ProtoField.string("ecoa_mon.pd", "PD", "The PD of the module that logged the message ($5_)"),
    seconds = ProtoField.int32("ecoa_mon.seconds", "Seconds", base.DEC, nil, nil,
        "Wall-clock seconds of the message as written (an unsigned count printed signed)"),
    nanoseconds = ProtoField.int32("ecoa_mon.nanoseconds", "Nanoseconds", base.DEC, nil, nil,
        "Nanoseconds of the message's wall-clock time"),
    time = ProtoField.absolute_time("ecoa_mon.time", "Time", base.UTC, "The message's wall-clock time, in UTC"),
    text = ProtoField.string("ecoa_mon.text", "Text", "The message text"),
    truncated = ProtoField.uint32("ecoa_mon.truncated", "Bytes beyond the snapshot length", base.DEC, nil, nil,
        "Bytes of this line that the capture did not keep"),
}
mon.fields = m

local me = {
    unknown_kind = ProtoExpert.new("ecoa_mon.unknown_kind", "Not a known monitoring line kind",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_format = ProtoExpert.new("ecoa_mon.bad_format", "Line does not follow the format of its kind",
        expert.group.MALFORMED, expert.severity.WARN),
}
mon.experts = me

mon.prefs.udp_ports = Pref.range("UDP ports", "60421",
    "UDP ports whose datagrams are monitoring lines (the PD sends them to 60421)", 65535)
mon.prefs.heuristic = Pref.bool("Look for monitoring lines on other UDP ports", false,
    "Take a datagram on any other UDP port for a monitoring line when it has the form of a $3_, $4_ or $5_ line. "
        .. "Wireshark lists this heuristic as ecoa_mon_udp.")

-- Whether frames are dissected again after the first pass and need what it found then: always in
-- Wireshark, and in tshark with -2. tshark's single pass dissects each frame once, so there a
-- reassembled message is kept no longer than its last fragment is shown, and a frame's record not
-- at all. Lua cannot ask tshark how many passes it makes; its command line tells, and where that
-- cannot be read frames are taken to be dissected again.
local function frames_seen_again()
    if gui_enabled() then
        return true
    end
    local file = io.open("/proc/self/cmdline", "rb")
    if not file then
        return true
    end
    local command = file:read("*a") or ""
    file:close()
    if command:match("^[^%z]*"):match("[^/]*$") ~= "tshark" then
        return true
    end
    for argument in command:gmatch("%z([^%z]*)") do
        if argument == "--" then
            break
        end
        -- Short options may be run together ("-2V"); a '2' in an option's value only keeps more.
        if argument:find("^%-[^-]") and argument:find("2", 2, true) then
            return true
        end
    end
    return false
end
local seen_again = frames_seen_again()

-- State of the first pass. The reassembly: open messages by receiver, platform and channel (and
-- how many, so that a BEGIN-END needs no look-up while none is open), each receiver's unfinished
-- messages in the order they opened, the records that later passes need, the conversations that
-- the heuristic has claimed (with the frame that claimed each), each sender's last fragment
-- counter, the slots that have had a first fragment (by port, platform and channel: a first
-- fragment ends what was unfinished there before the capture), and the time stamp the capture's
-- clock starts at. The traffic: the status requests still waiting for their answer (by the
-- addresses an answer would travel between, and how many), each sender's last status at each
-- receiver, and the latest time of the capture's messages.
local slots, open_slots, receivers, frames, claimed, counters, begun, epoch
local requests, waiting, statuses, latest

local function forget_capture()
    slots, open_slots, receivers, frames, claimed, counters, begun, epoch = {}, 0, {}, {}, {}, {}, {}, nil
    requests, waiting, statuses, latest = {}, 0, {}, 0
    read_settings()
end
forget_capture()
eli.init = forget_capture

local function be32(a, b, c, d)
    return ((a * 256 + b) * 256 + c) * 256 + d
end

local function receiver_key(pinfo)
    return tostring(pinfo.dst) .. ":" .. pinfo.dst_port
end

-- An expert item for the frame's record (made if there is none yet), in its list `which`:
-- "problems" for the receiver's verdicts, "notes" for what the capture cannot show of its view
-- and what the traffic around the frame says.
local function add_expert(which, record, expert_field, text)
    record = record or {}
    local list = record[which]
    if not list then
        list = {}
        record[which] = list
    end
    list[#list + 1] = { expert_field, text }
    return record
end

local function add_problem(record, expert_field, text)
    return add_expert("problems", record, expert_field, text)
end

local function add_note(record, expert_field, text)
    return add_expert("notes", record, expert_field, text)
end

-- The receiver's room for unfinished messages, as the platform's reassembly keeps it. Its clock
-- is the capture's: a frame's time stamp, to the microsecond, stands for the moment the receiver
-- took the datagram.
local BUDGET = 4 * MAX_MESSAGE_SIZE -- bytes that the unfinished messages of all senders may hold
local SHARED = 3 * MAX_MESSAGE_SIZE -- of which those of platforms other than the PF manager's
local PF_MANAGER_PLATFORM = 0
local GIVE_UP_AGE = 1000000 -- microseconds an unfinished message waits before it may be given up

local function now_of(pinfo)
    local stamp = pinfo.abs_ts
    epoch = epoch or stamp
    local now = math.floor((stamp - epoch) * 1e6 + 0.5)
    if now > latest then
        latest = now
    end
    return now
end

local function receiver_of(key)
    local receiver = receivers[key]
    if not receiver then
        receiver = { held = 0, held_by_others = 0, open = {} }
        receivers[key] = receiver
    end
    return receiver
end

local function open_message(receiver, key, message, since)
    message.receiver, message.key, message.opened_at = receiver, key, since
    receiver.held = receiver.held + message.room
    if message.plid ~= PF_MANAGER_PLATFORM then
        receiver.held_by_others = receiver.held_by_others + message.room
    end
    receiver.open[#receiver.open + 1] = message
    slots[key] = message
    open_slots = open_slots + 1
end

-- Its slot is empty afterwards; `by` is the frame that made the receiver discard it, if it did.
local function close_message(message, by)
    local receiver, open = message.receiver, message.receiver.open
    for i = 1, #open do
        if open[i] == message then
            table.remove(open, i)
            receiver.held = receiver.held - message.room
            if message.plid ~= PF_MANAGER_PLATFORM then
                receiver.held_by_others = receiver.held_by_others - message.room
            end
            break
        end
    end
    slots[message.key] = nil
    open_slots = open_slots - 1
    if by then
        message.discarded_by = by
        message.pieces = nil
    end
end

-- The rule of the room: whether `begin` (its `room` in bytes and its `plid`) fits at the
-- receiver at `now`. Where it does not, unfinished messages that have waited GIVE_UP_AGE are
-- given up for it (closed, discarded by frame `by`), the oldest first: another platform's always,
-- the PF manager's only while the room as a whole is short. Returns nil when the BEGIN fits, else
-- "share" or "budget" for what it still lacks, and the messages given up either way. The rest of
-- the reassembly only opens and closes messages.
local function make_room(receiver, begin, now, by)
    local given_up, theirs = {}, begin.plid ~= PF_MANAGER_PLATFORM
    while true do
        local budget_short = begin.room > BUDGET - receiver.held
        local share_short = theirs and begin.room > SHARED - receiver.held_by_others
        if not (budget_short or share_short) then
            return nil, given_up
        end
        local oldest
        for _, message in ipairs(receiver.open) do
            if now - message.opened_at >= GIVE_UP_AGE and (budget_short or message.plid ~= PF_MANAGER_PLATFORM)
                and (not oldest or message.opened_at < oldest.opened_at) then
                oldest = message
            end
        end
        if not oldest then
            return share_short and "share" or "budget", given_up
        end
        given_up[#given_up + 1] = oldest
        close_message(oldest, by)
    end
end

local BEFORE_CAPTURE_ROOM = "Unfinished messages that the receiver opened before the capture started are not in it: "
    .. "they hold room too, and the oldest are given up first; a BEGIN that renews one keeps its age"

-- What the receiver checks of a first fragment (BEGIN or BEGIN-END) alone: an ELI header with the
-- mark, as far as the capture holds it. `head` holds the datagram's first bytes as captured.
-- Returns the announced size (20 + payloadSize, nil where the capture cut the field off) and
-- true, or the record with the rejection.
local function first_header(head, record, len, captured)
    if len < HEADER_SIZE then
        return add_problem(record, e.too_short, "Fragment data shorter than the 20-byte ELI header")
    end
    if captured < 2 then
        return nil, true
    end
    local m1, m2 = head:byte(5, 6)
    if m1 * 256 + m2 ~= ECOA_MARK then
        return add_problem(record, e.no_mark, "Incorrect message format (no ECOA mark in ELI header)")
    end
    if captured < 16 then
        return nil, true
    end
    return be32(head:byte(17, 20)) + HEADER_SIZE, true
end

-- A first fragment ends whatever its sender left unfinished on the slot, then has its header
-- judged and its sizes by `sizes` (which returns the record with the rejection, or nil). Returns
-- the record, the slot's key, the message it replaced, the announced size and true; or the
-- record alone once the fragment is rejected.
local function first_fragment(head, pinfo, port, plid, chanid, len, captured, sizes)
    local record, key, replaced
    begun[port * 4096 + plid * 256 + chanid] = true
    if open_slots > 0 then
        key = receiver_key(pinfo) .. "/" .. plid .. "/" .. chanid
        replaced = slots[key]
        if replaced then
            record = add_problem(record, e.second_message, string.format(
                "2nd message from same sender without completing 1st: message opened in frame %d discarded",
                replaced.frames[1]))
            close_message(replaced, pinfo.number)
        end
    end
    local expected, judged = first_header(head, record, len, captured)
    if not judged then
        return expected
    end
    local rejected = sizes(record, expected, len)
    if rejected then
        return rejected
    end
    return record, key, replaced, expected, true
end

-- What the receiver checks of a BEGIN-END's sizes; the record with the rejection, or nil.
local function whole_sizes(record, expected, len)
    -- Without its header in the capture there is nothing to judge.
    if expected and expected - HEADER_SIZE > PAYLOAD_SIZE - 1 then
        return add_problem(record, e.too_large, string.format(
            "BEGIN-END message with payload size %d > 65502", expected - HEADER_SIZE))
    end
    if expected and len ~= expected then
        return add_problem(record, e.size_mismatch, string.format(
            "Message size received (%d) is not the same as ELI Header payload size + 20 (%d)", len, expected))
    end
end

-- What the receiver checks of a BEGIN's sizes; the record with the rejection, or nil.
local function begin_sizes(record, expected, len)
    if len ~= PAYLOAD_SIZE then
        return add_problem(record, e.begin_not_full, string.format(
            "BEGIN fragment of %d data bytes, not of full size (65503)", len))
    end
    if expected and expected > MAX_MESSAGE_SIZE then
        return add_problem(record, e.beyond_limit, string.format(
            "BEGIN announces %d bytes, more than the largest message of %d bytes", expected, MAX_MESSAGE_SIZE))
    end
    if expected and expected < PAYLOAD_SIZE then
        return add_problem(record, e.overflow, string.format(
            "BEGIN announces %d bytes, less than its own 65503", expected))
    end
end

local function middle_not_full(record, len)
    return add_problem(record, e.middle_not_full, string.format(
        "MIDDLE fragment of %d data bytes, not of full size (65503): dropped", len))
end

-- The slot is empty after a BEGIN-END whatever the receiver made of it.
local function begin_end(head, pinfo, port, plid, chanid, len, captured)
    local record, _, _, _, judged = first_fragment(head, pinfo, port, plid, chanid, len, captured, whole_sizes)
    if judged and record then
        record.taken = true
    end
    return record
end

-- `collect`: whether the message's bytes are gathered for a tree or a later pass to show.
local function begin(tvb, head, pinfo, port, plid, chanid, len, captured, collect)
    local record, key, replaced, expected, judged =
        first_fragment(head, pinfo, port, plid, chanid, len, captured, begin_sizes)
    if not judged then
        return record
    end
    -- A BEGIN whose header was not captured is taken as the receiver most likely took it, so that
    -- the fragments after it stay in sequence; it holds at least the room of its own data.
    local rkey = receiver_key(pinfo)
    key = key or rkey .. "/" .. plid .. "/" .. chanid
    local message = { frames = { pinfo.number }, sizes = { len }, expected = expected, size = len, missing = 0,
        room = expected or PAYLOAD_SIZE, plid = plid, chanid = chanid, head = head }
    local receiver, now = receiver_of(rkey), now_of(pinfo)
    local short, given_up = make_room(receiver, message, now, pinfo.number)
    for _, old in ipairs(given_up) do
        record = add_problem(record, e.given_up, string.format(
            "ELI reassembly: gave up the unfinished %d-byte message of platform %d channel %d to make room",
            old.room, old.plid, old.chanid))
    end
    if short or #given_up > 0 then
        record = add_note(record, e.before_capture, BEFORE_CAPTURE_ROOM)
    end
    if short == "share" then
        return add_problem(record, e.over_share, string.format(
            "ELI reassembly: dropped a BEGIN of platform %d announcing %d bytes: unfinished messages of platforms "
                .. "other than the PF manager's hold %d of the %d bytes allowed them",
            plid, message.room, receiver.held_by_others, SHARED))
    elseif short then
        return add_problem(record, e.over_budget, string.format(
            "ELI reassembly: dropped a BEGIN announcing %d bytes: unfinished messages hold %d of the %d bytes allowed",
            message.room, receiver.held, BUDGET))
    end
    if captured < len then
        message.missing = len - captured
    elseif collect then
        message.pieces = { tvb:raw(4, len) }
    end
    -- A BEGIN on a slot whose message is unfinished keeps that message's age: renewing buys no time.
    local since = now
    if replaced then
        since = replaced.opened_at
        message.age_from = replaced.age_from or replaced.frames[1]
    end
    open_message(receiver, key, message, since)
    record = record or {}
    record.message = message
    return record
end

-- A MIDDLE or an END: what the slot's open message makes of it.
local function middle_or_end(tvb, pinfo, port, part, plid, chanid, len, captured)
    local key = open_slots > 0 and receiver_key(pinfo) .. "/" .. plid .. "/" .. chanid
    local message = key and slots[key]
    if not message then
        local record = add_problem(nil, e.no_begin, (part == PART_MIDDLE and "MIDDLE" or "END") .. " received before BEGIN")
        if not begun[port * 4096 + plid * 256 + chanid] then
            add_note(record, e.before_capture, "No first fragment of this sender and channel in the capture so far: "
                .. "if its message began before the capture started, the receiver took this fragment")
        end
        return record
    end
    local record = { message = message }
    local pieces = message.pieces
    if part == PART_MIDDLE then
        if len ~= PAYLOAD_SIZE then
            record.message = nil
            return middle_not_full(record, len)
        end
        if message.expected and message.size + len > message.expected then
            record.message = nil
            return add_problem(record, e.overflow, string.format(
                "MIDDLE would pass the announced %d bytes: dropped", message.expected))
        end
    else
        -- END: the slot closes whatever the outcome.
        close_message(message)
    end
    message.frames[#message.frames + 1] = pinfo.number
    message.sizes[#message.sizes + 1] = len
    message.size = message.size + len
    if part == PART_END and message.expected and message.size ~= message.expected then
        message.discarded_by = pinfo.number
        message.pieces = nil
        return add_problem(record, e.size_mismatch, string.format(
            "Total assembled size (%d) does not match expected payload size + 20 (%d): message discarded",
            message.size, message.expected))
    end
    if captured < len then
        message.missing = message.missing + len - captured
        message.pieces = nil
        pieces = nil
    end
    if pieces then
        pieces[#pieces + 1] = tvb:raw(4, len)
    end
    if part == PART_END then
        message.reassembled_in = pinfo.number
        if pieces then
            -- The message's one copy: outside Lua's heap, handed to a new data source each time
            -- the frame is shown.
            message.bytes = ByteArray.new(table.concat(pieces), true)
            message.pieces = nil
        end
        record.assembled = true
    end
    return record
end

-- One step of the receiver's state machine for a datagram of `len` data bytes, `captured` of
-- them in the capture. Returns the record the frame keeps, or nil for a whole message taken
-- without remark, which a later pass can tell again from the datagram alone.
local function reassemble(tvb, head, pinfo, port, part, plid, chanid, len, captured, collect)
    if part == PART_BEGIN_END then
        return begin_end(head, pinfo, port, plid, chanid, len, captured)
    elseif part == PART_BEGIN then
        return begin(tvb, head, pinfo, port, plid, chanid, len, captured, collect)
    end
    return middle_or_end(tvb, pinfo, port, part, plid, chanid, len, captured)
end

-- With reassembly turned off: what the receiver checks of the datagram alone, without the slots
-- or the room that the datagrams before it left.
local function alone(head, part, len, captured)
    if part == PART_MIDDLE then
        return len ~= PAYLOAD_SIZE and middle_not_full(nil, len) or nil
    elseif part == PART_END then
        return nil
    end
    local expected, judged = first_header(head, nil, len, captured)
    if not judged then
        return expected
    end
    if part == PART_BEGIN then
        return begin_sizes(nil, expected, len)
    end
    return whole_sizes(nil, expected, len)
end

-- Whether a datagram that nothing but itself tells about (one quoted in an ICMP error) is a
-- whole message the receiver would take.
local function is_whole_message(head, len, captured)
    if captured < 16 or len < HEADER_SIZE then return false end
    local m1, m2 = head:byte(5, 6)
    local payload_size = be32(head:byte(17, 20))
    return m1 * 256 + m2 == ECOA_MARK and payload_size <= PAYLOAD_SIZE - 1 and len == payload_size + HEADER_SIZE
end

-- What a sender's fragment counter says of the capture: each fragment takes the next value of its
-- circuit's counter, so a value that jumps ahead from the sender's last one counts datagrams that
-- the capture does not hold (lost by it, or sent before a filter let them in), and one that stays
-- or goes back is a datagram repeated or out of order, or a sender that started again. A platform
-- has one sender at a receiver, so the receiver's port and the platform ID name it.
local function counter_note(port, plid, record, counter)
    local key = port * 16 + plid
    local last = counters[key]
    counters[key] = counter
    if not last then
        return record
    end
    local step = (counter - last) % 65536
    if step == 1 then
        return record
    elseif step < 32768 and step > 0 then
        return add_note(record, e.lost, string.format(
            "Fragment counter %d follows %d of platform %d: %d datagrams of it are not in the capture, "
                .. "which the receiver may have taken", counter, last, plid, step - 1))
    end
    return add_note(record, e.counter_back, string.format(
        "Fragment counter %d follows %d of platform %d: the datagram is repeated or out of order, "
            .. "or its sender started again", counter, last, plid))
end

-- A PD's first datagram (its status, down, on counter 0) marks its start: a receiver started then
-- holds nothing of what this capture shows open at it before.
local function start_note(head, pinfo, record, len, captured)
    if captured < HEADER_SIZE + 4 or len < HEADER_SIZE + 8 or open_slots == 0 then
        return record
    end
    local domain, l1, l2, l3, l4, i1, i2, i3, i4 = head:byte(8, 16)
    if domain ~= DOMAIN_PD or be32(i1, i2, i3, i4) ~= PLATFORM_STATUS or be32(head:byte(25, 28)) ~= 0 then
        return record
    end
    local address, destination = tostring(pinfo.src) .. ":", receiver_key(pinfo)
    for key, receiver in pairs(receivers) do
        if #receiver.open > 0 and key ~= destination and key:sub(1, #address) == address then
            record = add_note(record, e.started, string.format(
                "PD %d starts here (its first status: down, counter 0); if it receives on %s, the %d unfinished "
                    .. "messages shown there before this frame are not open at it", be32(l1, l2, l3, l4), key,
                #receiver.open))
        end
    end
    return record
end

local HEARTBEAT_PERIOD = 5000000 -- microseconds between a PD's statuses

-- A whole message the receiver took, with `head` its first bytes from offset 5 on: a status
-- request waits for its answer, and a status ends a heartbeat's gap and may answer a request.
-- The protocol carries no key (sequence numbers are 0, and an answer looks like a heartbeat), so
-- a request's answer is inferred: the first PLATFORM_STATUS that follows it within the response
-- window, between the same two addresses the other way and from another PD; each status answers
-- one request, the oldest waiting. A PD's heartbeat is told by its platform ID and the port it
-- goes to, so that a PD that was away and started again on another port shows the gap; the PF
-- manager's statuses keep a period of their own and are not judged.
local function delivered(pinfo, port, record, head)
    if #head < 16 or head:byte(8) ~= DOMAIN_PD then
        return record
    end
    local id = be32(head:byte(13, 16))
    if id ~= PLATFORM_STATUS and id ~= PLATFORM_STATUS_REQUEST then
        return record
    end
    local now, platform = now_of(pinfo), be32(head:byte(9, 12))
    if id == PLATFORM_STATUS_REQUEST then
        record = record or {}
        record.asked_at, record.asker = now, platform
        local key = tostring(pinfo.dst) .. " " .. tostring(pinfo.src)
        local queue = requests[key]
        if not queue then
            queue = {}
            requests[key] = queue
        end
        queue[#queue + 1] = { number = pinfo.number, record = record }
        waiting = waiting + 1
        return record
    end
    local sender = platform * 65536 + port
    local last = platform ~= PF_MANAGER_PLATFORM and statuses[sender]
    statuses[sender] = now
    local tolerance = tolerance_ms * 1000
    if last and now - last > HEARTBEAT_PERIOD + tolerance then
        record = add_note(record, e.heartbeat_gap, string.format(
            "No status from PD %d to %s:%d for %.3f s: heartbeats come every 5 s, with a tolerance of %.3f s",
            platform, tostring(pinfo.dst), port, (now - last) / 1e6, tolerance / 1e6))
    end
    local queue = waiting > 0 and requests[tostring(pinfo.src) .. " " .. tostring(pinfo.dst)]
    if not queue then
        return record
    end
    local window = window_ms * 1000
    local i = 1
    while queue[i] do
        local request = queue[i]
        local asked = request.record
        if now - asked.asked_at > window then
            table.remove(queue, i)
            waiting = waiting - 1
        elseif asked.asker == platform then
            i = i + 1
        else
            table.remove(queue, i)
            waiting = waiting - 1
            asked.response_in = pinfo.number
            record = record or {}
            record.request_in, record.response_time = request.number, now - asked.asked_at
            return record
        end
    end
    return record
end

-- What the receiver made of the datagram: the frame's record (nil for a whole message taken
-- without remark), and whether it took a whole message from this datagram alone. `head` holds
-- the datagram's first bytes as captured; `collect` as for begin().
local function judge(tvb, head, pinfo, port, part, plid, chanid, counter, len, captured, collect)
    if pinfo.in_error_pkt then
        -- A datagram quoted by an ICMP error is the start of one that its receiver never took.
        return nil, part == PART_BEGIN_END and is_whole_message(head, len, captured)
    end
    local record
    if pinfo.visited then
        record = frames[pinfo.number]
        return record, part == PART_BEGIN_END and (record == nil or record.taken)
    end
    if reassembling then
        record = reassemble(tvb, head, pinfo, port, part, plid, chanid, len, captured, collect)
    else
        record = alone(head, part, len, captured)
    end
    local taken = part == PART_BEGIN_END and (record == nil or record.taken)
    local noted = counter_note(port, plid, record, counter)
    if taken then
        if counter == 0 then
            noted = start_note(head, pinfo, noted, len, captured)
        end
        noted = delivered(pinfo, port, noted, head)
    elseif record and record.assembled and record.message.head then
        noted = delivered(pinfo, port, noted, record.message.head)
    end
    if noted then
        noted.taken = taken or nil
        if seen_again then
            frames[pinfo.number] = noted
        end
    end
    return noted, taken
end

local function add_problems(item, problems)
    for _, p in ipairs(problems) do
        item:add_proto_expert_info(p[1], p[2])
    end
end

-- Whether Wireshark wants fields at all: it passes no tree when it needs only the columns
-- (tshark's summary lines), and the item it hands a Lua dissector has a label whenever there is
-- one, even a tree built only for a filter. Adding a field from Lua costs far more than reading
-- the bytes it shows, so without a tree the Info column is made from the bytes alone.
local function has_tree(tree)
    return tree.text ~= nil
end

-- The last item of a frame that the snapshot length cut, in the words Wireshark closes such a
-- frame with; not an error (the datagram was whole on the wire), so no expert info.
local function mark_cut(root, field, name, cut, detail)
    if detail then
        root:add(field, cut):set_generated():set_text(string.format(
            "Packet size limited during capture: %s truncated, %d bytes not captured", name, cut))
    end
end

-- The payload of a message as far as it was captured, where no record of it is decoded.
local function add_payload(buf, avail, payload_len, tree)
    local shown = math.min(payload_len, avail - HEADER_SIZE)
    if tree and shown > 0 then
        tree:add(f.payload, buf(HEADER_SIZE, shown))
    end
end

-- The payload record of a platform message: `head` holds the message's first bytes from offset 5
-- on, `buf` the message for the fields, `avail` bytes of it captured, `payload_len` bytes of
-- payload sent; `tree` is nil when no fields are wanted, `expert_item` takes the expert info.
-- Returns a summary for the Info column.
local function dissect_platform_payload(id, head, buf, avail, payload_len, tree, expert_item)
    local size, name, field
    if id == PLATFORM_STATUS then
        size, name, field = 8, "PlatformStatus", f.platform_status
    elseif id == VERSIONED_DATA_PULL then
        size, name, field = 4, "VersionedDataPull", f.versioned_data_pull
    elseif id == UNKNOWN_OPERATION then
        size, name, field = 4, "UnknownOperation", f.unknown_operation
    else
        add_payload(buf, avail, payload_len, tree)
        if id ~= PLATFORM_STATUS_REQUEST then
            expert_item:add_proto_expert_info(e.unhandled, "ELI_In received an unhandled message type")
        end
        return ""
    end
    if payload_len < size then
        expert_item:add_proto_expert_info(e.short_payload, string.format(
            "%s payload of %d bytes, its record needs %d", name, payload_len, size))
        return ""
    end
    if avail < HEADER_SIZE + size then
        return ""
    end
    local value = be32(head:byte(25, 28))
    if id == PLATFORM_STATUS then
        if tree then
            local sub = tree:add(field, buf(HEADER_SIZE, 8))
            sub:add(f.status, buf(HEADER_SIZE, 4))
            sub:add(f.deployment_id, buf(HEADER_SIZE + 4, 4))
        end
        return " " .. (status_names[value] or string.format("status %u (not up)", value))
    end
    if tree then
        tree:add(field, buf(HEADER_SIZE, 4)):add(f.euid, buf(HEADER_SIZE, 4))
    end
    return " euid " .. (euid_names[value] or string.format("0x%08x", value))
end

-- Header positions, each added as far as the capture holds it.
local header_fields = {
    { f.mark, 0, 2 }, { f.version, 2, 1 }, { f.domain, 3, 1 }, { f.logical_platform, 4, 4 },
    { nil, 8, 4 }, { f.payload_size, 12, 4 }, { f.sequence_number, 16, 4 },
}

-- The name of a message as the Info column gives it, and its sender's PD, from its first bytes
-- (`head`, from offset 5 on, at least 12 of them).
local function message_name(head)
    local domain = head:byte(8)
    local id = be32(head:byte(13, 16))
    local name
    if domain == DOMAIN_PD then
        name = pd_message_names[id] or string.format("platform message %u", id)
    elseif domain == DOMAIN_SERVICE_OP then
        name = string.format("service operation 0x%08x", id)
    else
        name = string.format("domain %u ID %u", domain, id)
    end
    return name, be32(head:byte(9, 12))
end

-- An ELI message: `head` holds its first bytes from offset 5 on (as far as captured, up to its
-- largest payload record), `buf` the message for the fields (a TvbRange; nil, with `tree`, when
-- no fields are wanted), `avail` bytes of it captured and `size` sent; `whole` when it was taken,
-- so that its payload is decoded too. Returns the Info text.
local function dissect_message(head, buf, avail, size, tree, expert_item, whole)
    local domain = head:byte(8)
    local header
    if tree then
        header = tree:add(f.header, buf(0, math.min(avail, HEADER_SIZE)))
        local id_field = domain == DOMAIN_PD and f.msg_id or domain == DOMAIN_SERVICE_OP and f.uid or f.id
        for _, field in ipairs(header_fields) do
            local offset, length = field[2], field[3]
            if offset + length > avail then break end
            header:add(field[1] or id_field, buf(offset, length))
        end
    end
    if avail < 12 then
        return "ELI message (header not captured)"
    end
    local name, platform = message_name(head)
    local info = name .. " from PD " .. platform
    if not whole or avail < 16 then
        return info
    end
    local id = be32(head:byte(13, 16))
    local payload_len = math.min(be32(head:byte(17, 20)), size - HEADER_SIZE)
    if domain == DOMAIN_PD then
        info = info .. dissect_platform_payload(id, head, buf, avail, payload_len, tree, expert_item)
    elseif domain == DOMAIN_SERVICE_OP then
        add_payload(buf, avail, payload_len, tree)
    else
        (header or expert_item):add_proto_expert_info(e.unknown_domain, string.format(
            "Unknown domain %u: the receiver drops the message", domain))
    end
    return info
end

local function show_fragment_header(root, tvb, byte0, len)
    local fragment_header = root:add(f.fragment_header, tvb(0, 4))
    local first = tvb(0, 1)
    fragment_header:add(f.plid, first)
    fragment_header:add(f.part, first)
    local spare = fragment_header:add(f.spare, first)
    if byte0 >= 64 then
        spare:add_proto_expert_info(e.spare_set)
    end
    fragment_header:add(f.chanid, tvb(1, 1))
    fragment_header:add(f.counter, tvb(2, 2))
    root:add(f.data_len, len):set_generated()
end

-- A message completed by this fragment: its fragments and, as far as captured, the message.
-- Returns the Info text after the fragment's own.
local function show_reassembled(tvb, message, root, sub, detail)
    local frames_of = message.frames
    if detail then
        local sizes = message.sizes
        local list = root:add(f.fragments, tvb(0, 0)):set_text(string.format(
            "%d ELI fragments (%d bytes)", #frames_of, message.size))
        for i, number in ipairs(frames_of) do
            list:add(f.fragment, number):append_text(string.format(" (%d bytes)", sizes[i]))
        end
        list:add(f.fragment_count, #frames_of):set_generated()
        list:add(f.reassembled_length, message.size):set_generated()
    end
    local info = " [reassembled from " .. #frames_of .. " fragments"
    if message.missing == 0 then
        -- Without its bytes (no tree wanted when it was gathered) the message is told from its head.
        local buf = detail and message.bytes and message.bytes:tvb("Reassembled ELI message")()
        return info .. "]: " .. dissect_message(message.head, buf, message.size, message.size, buf and sub, root, true)
    end
    if detail then
        root:add(f.not_captured, message.missing):set_generated()
    end
    info = info .. ", " .. message.missing .. " bytes not captured]"
    local head = message.head
    if #head >= 4 + HEADER_SIZE then
        local buf = detail and ByteArray.new(head:sub(5, 4 + HEADER_SIZE), true):tvb("ELI header of the message")()
        info = info .. ": " .. dissect_message(head, buf, HEADER_SIZE, message.size, buf and sub, root, false)
    end
    return info
end

-- A fragment that completes nothing: a part of an unfinished message, or one the receiver
-- rejected. Returns the Info text after the fragment's own.
local function show_fragment(tvb, head, message, part, len, captured, root, sub, detail)
    local info = ""
    if detail and captured > 0 then
        root:add(f.data, tvb(4, captured))
    end
    -- A first fragment shows its header, unless the receiver found no ECOA mark there.
    if len >= HEADER_SIZE and captured >= 2 and (part == PART_BEGIN or part == PART_BEGIN_END) then
        local m1, m2 = head:byte(5, 6)
        if m1 * 256 + m2 == ECOA_MARK then
            info = ": " .. dissect_message(head, detail and tvb(4, captured), captured, len, sub, root, false)
        end
    end
    if message or (part ~= PART_BEGIN_END and not reassembling) then
        root:add_proto_expert_info(e.fragment)
    end
    if message and detail then
        if message.age_from and part == PART_BEGIN then
            root:add(f.age_from, message.age_from):set_generated()
        end
        if message.reassembled_in then
            root:add(f.reassembled_in, message.reassembled_in):set_generated()
        elseif message.discarded_by then
            root:add(f.discarded_by, message.discarded_by):set_generated()
        end
    end
    return info
end

-- A status request and its inferred answer, each pointing to the other.
local function show_pairing(record, root, detail, revisited)
    if record.asked_at then
        if record.response_in then
            if detail then
                root:add(f.response_in, record.response_in):set_generated():append_text(" (inferred)")
            end
        elseif revisited and latest - record.asked_at >= window_ms * 1000 then
            root:add_proto_expert_info(e.no_response, string.format(
                "No PLATFORM_STATUS from the PD within %d ms of this request", window_ms))
        end
    elseif record.request_in and detail then
        root:add(f.request_in, record.request_in):set_generated():append_text(" (inferred)")
        local us = record.response_time
        root:add(f.response_time, NSTime.new(math.floor(us / 1e6), us % 1000000 * 1000)):set_generated()
    end
end

-- What the statistics (tshark -z eli,tree) count of the frame just dissected, if they are wanted.
local stats_wanted, tapped = false, nil

-- `port` is the receiver's (pinfo.dst_port, which the caller has read already).
local function dissect_eli(tvb, pinfo, tree, port)
    local cols = pinfo.cols
    cols.protocol = "ELI"
    local reported, captured = tvb:reported_len(), tvb:len()
    local detail = has_tree(tree)
    local root = detail and tree:add(eli, tvb()) or tree
    local cut = reported - captured
    if reported < 4 then
        root:add_proto_expert_info(e.too_short, "Datagram shorter than the 4-byte fragment header")
        cols.info = "ELI datagram of " .. reported .. " bytes [rejected: Datagram shorter than the 4-byte fragment header]"
        return captured
    end
    if captured < 4 then
        mark_cut(root, f.truncated, "ELI", cut, detail)
        cols.info = "ELI datagram of " .. reported .. " bytes" .. SHORT_INFO
        return captured
    end
    -- The fragment header, the ELI header and the largest payload record: all that is read of
    -- the datagram but for its fields.
    local head = tvb:raw(0, math.min(captured, 4 + HEADER_SIZE + 8))
    local byte0, chanid, c1, c2 = head:byte(1, 4)
    local plid = byte0 % 16
    local part = byte0 % 64 - plid
    local counter = c1 * 256 + c2
    local len, data_captured = reported - 4, captured - 4
    local record, taken =
        judge(tvb, head, pinfo, port, part, plid, chanid, counter, len, data_captured, detail or seen_again)

    local sub = detail and root or nil
    if detail then
        show_fragment_header(root, tvb, byte0, len)
    elseif byte0 >= 64 then
        root:add_proto_expert_info(e.spare_set)
    end
    local info = part_names[part] .. " plid " .. plid .. " chan " .. chanid .. " #" .. counter
    local problems = record and record.problems
    if problems then
        add_problems(root, problems)
    end
    if record and record.notes then
        add_problems(root, record.notes)
    end

    local assembled = record and record.assembled and record.message
    if taken and data_captured == 0 then
        info = info .. ": ELI message (header not captured)"
    elseif taken then
        info = info .. ": " .. dissect_message(head, detail and tvb(4, data_captured), data_captured, len, sub, root, true)
    elseif assembled then
        info = info .. show_reassembled(tvb, assembled, root, sub, detail)
        if not seen_again then
            -- Nothing shows this frame again: the message's bytes go with it.
            assembled.bytes = nil
        end
    else
        info = info .. show_fragment(tvb, head, record and record.message, part, len, data_captured, root, sub, detail)
    end
    if record then
        show_pairing(record, root, detail, pinfo.visited)
    end
    if problems then
        info = info .. " [rejected: " .. problems[#problems][2] .. "]"
    end
    if pinfo.in_error_pkt then
        info = "[quoted in ICMP error] " .. info
    else
        if cut > 0 then
            mark_cut(root, f.truncated, "ELI", cut, detail)
            info = info .. SHORT_INFO
        end
        if stats_wanted then
            local message = taken and head or assembled and assembled.head
            tapped = { number = pinfo.number, record = record, fragments = assembled and #assembled.frames or 1,
                message = message and #message >= 16 and message or nil }
        end
    end
    cols.info = info
    return captured
end

-- Statistics of the ELI traffic, tshark -z eli,tree[,FILTER]: messages by operation and sending
-- PD, fragments per message, what the receivers rejected or discarded by kind, and the status
-- requests with their inferred answers. Wireshark 4.0's Lua has no stats trees: a Listener counts
-- what the dissector tells of each frame and prints the tree once the capture has been read.
local function count_into(counts, key)
    counts[key] = (counts[key] or 0) + 1
end

local function sorted_keys(counts)
    local keys = {}
    for key in pairs(counts) do
        keys[#keys + 1] = key
    end
    table.sort(keys, function(a, b)
        if type(a) == type(b) then
            return a < b
        end
        return type(a) == "number"
    end)
    return keys
end

local function new_counts()
    return { datagrams = 0, messages = 0, operations = {}, by_operation = {}, fragments = {}, rejects = {},
        rejected = 0, requests = {} }
end

local function draw_stats(counts)
    local rows = {}
    local function row(depth, label, count)
        rows[#rows + 1] = { string.rep(" ", depth) .. label, count }
    end
    row(0, "ELI datagrams", counts.datagrams)
    row(0, "Messages delivered, by operation and sending PD", counts.messages)
    for _, name in ipairs(sorted_keys(counts.operations)) do
        row(1, name, counts.operations[name])
        local platforms = counts.by_operation[name]
        for _, platform in ipairs(sorted_keys(platforms)) do
            row(2, "from PD " .. platform, platforms[platform])
        end
    end
    row(0, "Messages delivered, by fragments per message", counts.messages)
    for _, fragments in ipairs(sorted_keys(counts.fragments)) do
        row(1, fragments == 1 and "1 fragment" or fragments .. " fragments", counts.fragments[fragments])
    end
    row(0, "Rejected or discarded by the receiver, by kind", counts.rejected)
    for _, kind in ipairs(sorted_keys(counts.rejects)) do
        row(1, kind, counts.rejects[kind])
    end
    -- A request is judged once its window is over: an answer may follow it in the capture until then.
    local window = window_ms
    local answered, unanswered = 0, 0
    for _, request in ipairs(counts.requests) do
        if request.response_in then
            answered = answered + 1
        elseif latest - request.asked_at >= window * 1000 then
            unanswered = unanswered + 1
        end
    end
    row(0, "Status requests", #counts.requests)
    row(1, "answered within " .. window .. " ms (inferred)", answered)
    row(1, "not answered within " .. window .. " ms", unanswered)
    row(1, "still within " .. window .. " ms when the capture ends", #counts.requests - answered - unanswered)
    -- As Wireshark's own statistics trees print: the labels as wide as the longest.
    local width = #"Topic / Item"
    for _, r in ipairs(rows) do
        width = math.max(width, #r[1])
    end
    local rule = string.rep("=", width + 12)
    local function line(label, count)
        return label .. string.rep(" ", width - #label) .. string.format("  %10s", count)
    end
    local lines = { rule, "ELI statistics:", line("Topic / Item", "Count"), string.rep("-", width + 12) }
    for _, r in ipairs(rows) do
        lines[#lines + 1] = line(r[1], r[2])
    end
    lines[#lines + 1] = rule
    print(table.concat(lines, "\n"))
end

local function start_stats(argument)
    local filter = argument:match("^eli,tree,(.+)$")
    local listener = Listener.new(nil, filter)
    local counts = new_counts()
    stats_wanted = true
    function listener.packet(pinfo)
        local frame = tapped
        if not frame or frame.number ~= pinfo.number then
            return
        end
        tapped = nil
        counts.datagrams = counts.datagrams + 1
        if frame.message then
            local name, platform = message_name(frame.message)
            counts.messages = counts.messages + 1
            count_into(counts.operations, name)
            local platforms = counts.by_operation[name] or {}
            counts.by_operation[name] = platforms
            count_into(platforms, platform)
            count_into(counts.fragments, frame.fragments)
        end
        local record = frame.record
        if record then
            for _, problem in ipairs(record.problems or {}) do
                counts.rejected = counts.rejected + 1
                count_into(counts.rejects, expert_kinds[problem[1]])
            end
            if record.asked_at then
                counts.requests[#counts.requests + 1] = record
            end
        end
    end
    function listener.draw()
        draw_stats(counts)
    end
    function listener.reset()
        counts = new_counts()
    end
end

register_stat_cmd_arg("eli,tree", start_stats)

-- "<head>~<level>/<s> <ns>:<text>" from offset `start`; adds the fields (to a tree, if given)
-- and returns the summary "<head>~<level>: <text>".
local function dissect_timed(tvb, tree, expert_item, line, start, head_field, cut)
    local head, level, s, ns, text_start =
        line:match("^([^~]*)~([^/]*)/(%-?%d+) (%-?%d+):()", start)
    if not head then
        -- A line the snapshot length cut was whole on the wire.
        if not cut then
            expert_item:add_proto_expert_info(me.bad_format)
        end
        return line:sub(start)
    end
    local text = line:sub(text_start)
    if tree then
        local pos = start - 1
        tree:add(head_field, tvb(pos, #head))
        pos = pos + #head + 1
        tree:add(m.level, tvb(pos, #level))
        pos = pos + #level + 1
        tree:add(m.seconds, tvb(pos, #s), tonumber(s))
        pos = pos + #s + 1
        tree:add(m.nanoseconds, tvb(pos, #ns), tonumber(ns))
        -- The seconds are an unsigned 32-bit count printed as signed, so they read negative after 2038.
        local stamp = NSTime.new(tonumber(s) % 4294967296, tonumber(ns) % 1000000000)
        tree:add(m.time, tvb(start - 1, text_start - start - 1), stamp):set_generated()
        if #text > 0 then
            tree:add(m.text, tvb(text_start - 1, #text))
        end
    end
    return head .. "~" .. level .. ": " .. text
end

-- Control characters as escapes, the closing line end dropped.
local function printable(text)
    if not text:find("%c") then
        return text
    end
    return (text:gsub("%c", function(c)
        return c == "\n" and "" or string.format("\\x%02x", c:byte())
    end))
end

local function dissect_monitoring(tvb, pinfo, tree)
    local cols = pinfo.cols
    cols.protocol = "ECOA-MON"
    local detail = has_tree(tree)
    local root = detail and tree:add(mon, tvb()) or tree
    local sub = detail and root or nil
    local captured = tvb:len()
    local cut = tvb:reported_len() - captured
    local line = captured > 0 and tvb:raw(0, captured) or ""
    local kind = line:sub(1, 3)
    if detail and captured > 0 then
        root:add(m.line, tvb(0, captured))
    end
    local info
    if not kind_names[kind] then
        if cut == 0 or captured >= 3 then
            root:add_proto_expert_info(me.unknown_kind)
        end
        info = "unknown kind: " .. line:gsub("%c", "."):sub(1, 60)
    else
        if detail then
            root:add(m.kind, tvb(0, 3)):append_text(" (" .. kind_names[kind] .. ")")
        end
        local summary
        if kind == "$3_" then
            local instance, state = line:match("^(.*):([^:]*)$", 4)
            if instance then
                if detail then
                    root:add(m.instance, tvb(3, #instance))
                    root:add(m.state, tvb(3 + #instance + 1, #state))
                end
                summary = instance .. " " .. state
            else
                if cut == 0 then
                    root:add_proto_expert_info(me.bad_format)
                end
                summary = line:sub(4)
            end
        else
            summary = dissect_timed(tvb, sub, root, line, 4, kind == "$4_" and m.source or m.pd, cut > 0)
        end
        info = kind .. " " .. printable(summary)
    end
    if cut > 0 then
        mark_cut(root, m.truncated, "ECOA-MON", cut, detail)
        info = info .. SHORT_INFO
    end
    cols.info = info
    return captured
end

-- The UDP ports of each protocol, as sets, from the preferences.
local eli_ports, mon_ports = {}, {}

-- A datagram means what its receiver makes of it, so the destination port decides where one
-- between an ELI port and a monitoring port goes (the PD sends both from one socket).
function eli.dissector(tvb, pinfo, tree)
    local port = pinfo.dst_port
    if mon_ports[port] and not eli_ports[port] then
        return dissect_monitoring(tvb, pinfo, tree)
    end
    return dissect_eli(tvb, pinfo, tree, port)
end

function mon.dissector(tvb, pinfo, tree)
    local port = pinfo.dst_port
    if eli_ports[port] then
        return dissect_eli(tvb, pinfo, tree, port)
    end
    return dissect_monitoring(tvb, pinfo, tree)
end

local function port_set(range_text)
    local set = {}
    for item in tostring(range_text):gmatch("[^,%s]+") do
        local low, high = item:match("^(%d+)%-(%d+)$")
        low = tonumber(low or item)
        high = tonumber(high) or low
        if low and high then
            for port = math.max(low, 1), math.min(high, 65535) do
                set[port] = true
            end
        end
    end
    return set
end

local udp_port = DissectorTable.get("udp.port")
-- Ports taken, each with the dissector that had it before, which gets it back when the port
-- leaves the preference.
local registered = {}

local function register_ports()
    read_settings()
    eli_ports, mon_ports = port_set(eli.prefs.udp_ports), port_set(mon.prefs.udp_ports)
    local wanted = {}
    for port in pairs(mon_ports) do wanted[port] = mon end
    for port in pairs(eli_ports) do wanted[port] = eli end
    for port, entry in pairs(registered) do
        if wanted[port] ~= entry.proto then
            udp_port:remove(port, entry.proto)
            if entry.displaced then
                udp_port:add(port, entry.displaced)
            end
            registered[port] = nil
        end
    end
    for port, proto in pairs(wanted) do
        if not registered[port] then
            local displaced = udp_port:get_dissector(port)
            udp_port:add(port, proto)
            registered[port] = { proto = proto, displaced = displaced }
        end
    end
end

eli.prefs_changed = register_ports
mon.prefs_changed = register_ports

register_ports()
udp_port:add_for_decode_as(eli)
udp_port:add_for_decode_as(mon)

-- Heuristics, for traffic on other ports. Wireshark registers every Lua heuristic enabled, so
-- each stays idle until its preference asks for it, as Wireshark's own weak heuristics stay
-- disabled until enabled.
local function conversation_key(pinfo)
    local a = tostring(pinfo.src) .. ":" .. pinfo.src_port
    local b = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    if a < b then
        return a .. " " .. b
    end
    return b .. " " .. a
end

-- A first fragment as the platform's senders write it: spare bits clear, the ECOA mark, a known
-- domain, and sizes that agree with the header's payload size.
local function is_first_fragment(tvb)
    local reported = tvb:reported_len()
    if tvb:len() < 20 or reported < 4 + HEADER_SIZE then
        return false
    end
    local b0, _, _, _, m1, m2, _, domain, _, _, _, _, _, _, _, _, p1, p2, p3, p4 = tvb:raw(0, 20):byte(1, 20)
    if b0 >= 64 or m1 * 256 + m2 ~= ECOA_MARK or (domain ~= DOMAIN_PD and domain ~= DOMAIN_SERVICE_OP) then
        return false
    end
    local part = b0 % 64 - b0 % 16
    local expected = be32(p1, p2, p3, p4) + HEADER_SIZE
    if part == PART_BEGIN_END then
        return reported - 4 == expected
    end
    return part == PART_BEGIN and reported - 4 == PAYLOAD_SIZE and expected > PAYLOAD_SIZE
        and expected <= MAX_MESSAGE_SIZE
end

local function eli_heuristic(tvb, pinfo, tree)
    if not eli.prefs.heuristic then
        return false
    end
    -- A conversation belongs to ELI from its first recognised fragment on, in every pass.
    local key = next(claimed) ~= nil and conversation_key(pinfo)
    local since = key and claimed[key]
    if not (since and pinfo.number >= since) then
        if not is_first_fragment(tvb) then
            return false
        end
        if not pinfo.in_error_pkt then
            claimed[key or conversation_key(pinfo)] = pinfo.number
        end
    end
    dissect_eli(tvb, pinfo, tree, pinfo.dst_port)
    return true
end

local function mon_heuristic(tvb, pinfo, tree)
    if not mon.prefs.heuristic then
        return false
    end
    local captured = tvb:len()
    if captured < 5 then
        return false
    end
    local line = tvb:raw(0, captured)
    if not (line:find("^%$3_[^:%c]+:%u+\n?$") or line:find("^%$[45]_[^~%c]*~[^/%c]*/%-?%d+ %d+:")) then
        return false
    end
    dissect_monitoring(tvb, pinfo, tree)
    return true
end

eli:register_heuristic("udp", eli_heuristic)
mon:register_heuristic("udp", mon_heuristic)
