-- cdcbus.lua: a Wireshark post-dissector for the serial side of USB CDC ACM traffic in usbmon
-- captures (Linux link types 189 and 220), for what Wireshark 4.0 leaves undecoded: the line
-- coding of SET_LINE_CODING and GET_LINE_CODING, the DTR and RTS bits of
-- SET_CONTROL_LINE_STATE, and the state bits of the SERIAL_STATE notification.
--
--   wireshark -X lua_script:tools/wireshark/cdcbus.lua capture.pcap
--   tshark -X lua_script:tools/wireshark/cdcbus.lua -r capture.pcap -Y cdcbus -V
--
-- It reads the usbmon header itself (the setup packet at offset 40, the data at the end of the
-- frame), so it does not depend on which class dissector claimed the frame.

local cdcbus = Proto("cdcbus", "CDC serial requests and notifications")

local requests = {
    [0x20] = "SET_LINE_CODING",
    [0x21] = "GET_LINE_CODING",
    [0x22] = "SET_CONTROL_LINE_STATE",
    [0x23] = "SEND_BREAK",
}
local stop_bits = { [0] = "1", [1] = "1.5", [2] = "2" }
local parity = { [0] = "none", [1] = "odd", [2] = "even", [3] = "mark", [4] = "space" }

local f = cdcbus.fields
f.request = ProtoField.uint8("cdcbus.request", "Request", base.HEX, requests)
f.baud = ProtoField.uint32("cdcbus.line_coding.baud", "dwDTERate (baud)", base.DEC)
f.stop_bits = ProtoField.uint8("cdcbus.line_coding.stop_bits", "bCharFormat (stop bits)",
                               base.DEC, stop_bits)
f.parity = ProtoField.uint8("cdcbus.line_coding.parity", "bParityType", base.DEC, parity)
f.data_bits = ProtoField.uint8("cdcbus.line_coding.data_bits", "bDataBits", base.DEC)
f.lines = ProtoField.uint16("cdcbus.control_line_state", "Control line state", base.HEX)
f.dtr = ProtoField.bool("cdcbus.control_line_state.dtr", "DTR", 16, nil, 0x0001)
f.rts = ProtoField.bool("cdcbus.control_line_state.rts", "RTS", 16, nil, 0x0002)
f.break_ms = ProtoField.uint16("cdcbus.send_break.duration", "Break duration (ms)", base.DEC)
f.state = ProtoField.uint16("cdcbus.serial_state", "Serial state", base.HEX)
f.dcd = ProtoField.bool("cdcbus.serial_state.dcd", "DCD (bRxCarrier)", 16, nil, 0x0001)
f.dsr = ProtoField.bool("cdcbus.serial_state.dsr", "DSR (bTxCarrier)", 16, nil, 0x0002)
f.brk = ProtoField.bool("cdcbus.serial_state.break", "Break (bBreak)", 16, nil, 0x0004)
f.ring = ProtoField.bool("cdcbus.serial_state.ring", "Ring (bRingSignal)", 16, nil, 0x0008)
f.framing = ProtoField.bool("cdcbus.serial_state.framing", "Framing error (bFraming)", 16, nil,
                            0x0010)
f.sparity = ProtoField.bool("cdcbus.serial_state.parity", "Parity error (bParity)", 16, nil,
                            0x0020)
f.overrun = ProtoField.bool("cdcbus.serial_state.overrun", "Overrun (bOverRun)", 16, nil, 0x0040)

local urb_type = Field.new("usb.urb_type")
local transfer_type = Field.new("usb.transfer_type")
local data_len = Field.new("usb.data_len")
local urb_status = Field.new("usb.urb_status")
local request_in = Field.new("usb.request_in")

-- Wireshark 4.0 runs Lua 5.2, which has no bitwise operators: its bit library does the masks.
local bit = bit32 or bit
local function bits_of(v, shift, mask)
    return bit.band(bit.rshift(v, shift), mask)
end

local TYPE_SUBMIT, TYPE_COMPLETE = 0x53, 0x43 -- 'S', 'C'
local XFER_INTERRUPT, XFER_CONTROL = 1, 2
local SETUP_OFFSET = 40

-- The class request of each control submission, by its frame number: a completion carries no
-- setup packet and names its submission in usb.request_in.
local submitted = {}

function cdcbus.init()
    submitted = {}
end

local function add_line_coding(tree, data)
    tree:add_le(f.baud, data(0, 4))
    tree:add(f.stop_bits, data(4, 1))
    tree:add(f.parity, data(5, 1))
    tree:add(f.data_bits, data(6, 1))
    return string.format("%u %d%s%s", data(0, 4):le_uint(), data(6, 1):uint(),
                         ({ [0] = "N", "O", "E", "M", "S" })[data(5, 1):uint()] or "?",
                         stop_bits[data(4, 1):uint()] or "?")
end

function cdcbus.dissector(tvb, pinfo, root)
    local kind, xfer, len = urb_type(), transfer_type(), data_len()
    if kind == nil or xfer == nil or len == nil or tvb:len() < SETUP_OFFSET + 8 then
        return
    end
    kind = kind.value
    if type(kind) == "string" then -- a character field reads as a number or a one-letter string
        kind = string.byte(kind)
    end
    xfer = xfer.value
    len = len.value
    local data = nil
    if len > 0 and tvb:len() >= len then
        data = tvb(tvb:len() - len, len)
    end
    local status = urb_status()
    local ok = status ~= nil and status.value == 0

    if xfer == XFER_CONTROL and kind == TYPE_SUBMIT then
        local setup = tvb(SETUP_OFFSET, 8)
        local bm, req = setup(0, 1):uint(), setup(1, 1):uint()
        -- Class requests to an interface only.
        if bit.band(bm, 0x7F) ~= 0x21 or requests[req] == nil then
            return
        end
        submitted[pinfo.number] = req
        local tree = root:add(cdcbus, tvb(SETUP_OFFSET, 8), "CDC serial: " .. requests[req])
        tree:add(f.request, setup(1, 1))
        local info = requests[req]
        if req == 0x20 and data ~= nil and len >= 7 then
            info = info .. " " .. add_line_coding(tree, data)
        elseif req == 0x22 then
            local lines = tree:add_le(f.lines, setup(2, 2))
            lines:add_le(f.dtr, setup(2, 2))
            lines:add_le(f.rts, setup(2, 2))
            local v = setup(2, 2):le_uint()
            info = string.format("%s DTR=%d RTS=%d", info, bits_of(v, 0, 1), bits_of(v, 1, 1))
        elseif req == 0x23 then
            tree:add_le(f.break_ms, setup(2, 2))
        end
        pinfo.cols.info:append(" [" .. info .. "]")
    elseif xfer == XFER_CONTROL and kind == TYPE_COMPLETE then
        local from = request_in()
        local req = from and submitted[from.value]
        if req ~= 0x21 or data == nil or len < 7 or not ok then
            return
        end
        local tree = root:add(cdcbus, data, "CDC serial: GET_LINE_CODING")
        tree:add(f.request, req)
        pinfo.cols.info:append(" [GET_LINE_CODING " .. add_line_coding(tree, data) .. "]")
    elseif xfer == XFER_INTERRUPT and kind == TYPE_COMPLETE and ok and data ~= nil and len >= 10 then
        -- SERIAL_STATE: bmRequestType 0xA1, bNotification 0x20, wLength 2, then the bitmap.
        if data(0, 1):uint() ~= 0xA1 or data(1, 1):uint() ~= 0x20 or data(6, 2):le_uint() ~= 2 then
            return
        end
        local tree = root:add(cdcbus, data, "CDC serial: SERIAL_STATE")
        local bits = data(8, 2)
        local state = tree:add_le(f.state, bits)
        for _, field in ipairs({ f.dcd, f.dsr, f.brk, f.ring, f.framing, f.sparity, f.overrun }) do
            state:add_le(field, bits)
        end
        local names, v = {}, bits:le_uint()
        for i, name in ipairs({ "DCD", "DSR", "break", "ring", "framing", "parity", "overrun" }) do
            if bits_of(v, i - 1, 1) == 1 then
                names[#names + 1] = name
            end
        end
        pinfo.cols.info:append(" [SERIAL_STATE " .. (#names > 0 and table.concat(names, ",") or "none") .. "]")
    end
end

register_postdissector(cdcbus)
