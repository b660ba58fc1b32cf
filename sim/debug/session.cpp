#include "session.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "target_description.h"

namespace gdb {

namespace {

constexpr const char* kError = "E01";
// Signal numbers of the remote protocol (gdb's own numbering, not the host's).
constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;
constexpr int kSigSegv = 11;

// Splits "a,b" (or "a,b:rest") into its numbers.
bool parse_pair(std::string_view text, char last, uint32_t* first, uint32_t* second, std::string_view* rest) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    const size_t end = last == '\0' ? text.size() : text.find(last, comma);
    if (end == std::string_view::npos) return false;
    const auto a = parse_number(text.substr(0, comma));
    const auto b = parse_number(text.substr(comma + 1, end - comma - 1));
    if (!a || !b) return false;
    *first = *a;
    *second = *b;
    if (rest != nullptr) *rest = end < text.size() ? text.substr(end + 1) : std::string_view{};
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string signal_hex(int signal) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", signal);
    return text;
}

// A chunk of the target description: annex:offset,length.
std::string features(std::string_view args) {
    const size_t colon = args.find(':');
    if (colon == std::string_view::npos) return kError;
    if (args.substr(0, colon) != "target.xml") return "E00";
    uint32_t offset = 0;
    uint32_t length = 0;
    if (!parse_pair(args.substr(colon + 1), '\0', &offset, &length, nullptr)) return kError;
    const std::string_view xml = target_xml();
    if (offset >= xml.size()) return "l";
    // Escaping can double a byte: keep each chunk within the packet size.
    length = std::min<uint32_t>(length, Session::kMaxPayload / 2);
    const std::string_view chunk = xml.substr(offset, length);
    return (offset + chunk.size() >= xml.size() ? "l" : "m") + std::string(chunk);
}

}  // namespace

Session::Session(Target& target, Log log) : target_(target), log_(std::move(log)) {}

Session::~Session() {
    std::set<uint32_t> addresses;
    for (const auto& [type, address] : breakpoints_) addresses.insert(address);
    for (const uint32_t address : addresses) target_.remove_breakpoint(address);
    for (const auto& [kind, address, length] : watchpoints_) target_.remove_watchpoint(kind, address, length);
}

void Session::receive(std::string_view bytes) {
    framer_.feed(bytes);
    while (auto item = framer_.next()) {
        switch (item->kind) {
            case Incoming::Kind::Packet:
                if (ack_mode_) output_ += '+';
                handle(item->payload);
                break;
            case Incoming::Kind::BadPacket:
                log_("bad packet from the debugger (" + item->payload + ")" +
                     (ack_mode_ ? ", asked for it again" : ", dropped"));
                if (ack_mode_) output_ += '-';
                break;
            case Incoming::Kind::Nack:
                if (ack_mode_ && !last_packet_.empty()) output_ += last_packet_;
                break;
            case Incoming::Kind::Ack:
                break;
            case Incoming::Kind::Interrupt:
                // Ctrl-C: meaningful only while the core runs; the stop reply says SIGINT.
                if (running_) halt_requested_ = true;
                break;
        }
    }
}

std::optional<Session::Resume> Session::take_resume() {
    std::optional<Resume> r;
    r.swap(resume_);
    return r;
}

void Session::stopped(const StopReason& stop) {
    halt_requested_ = false;
    if (!running_) {
        last_stop_ = stop;  // halted without being asked: `?` tells of it
        if (stop.kind == StopReason::Kind::Exited || stop.kind == StopReason::Kind::Terminated) exited_ = true;
        return;
    }
    running_ = false;
    if (resetting_) {
        // The stop at the reset vector answers `monitor reset`; `?` then tells of it.
        resetting_ = false;
        last_stop_ = stop;
        console("system reset: the core is halted at the reset vector\n");
        reply("OK");
        return;
    }
    // What ended the run or stopped the core, told once, ahead of the stop reply (O packets
    // are welcome while gdb waits for a stop, not as the answer to `?`).
    if (!stop.message.empty()) console(stop.message + "\n");
    reply(stop_reply(stop));
}

std::string Session::take_output() {
    std::string out;
    out.swap(output_);
    return out;
}

void Session::reply(const std::string& payload) {
    last_packet_ = frame(payload);
    output_ += last_packet_;
}

void Session::console(const std::string& text) {
    // O packets carry text to the debugger's console (during a continue or a monitor command).
    output_ += frame("O" + to_hex(text));
}

void Session::handle(const std::string& packet) {
    if (packet == "k") {
        end_ = End::Killed;  // gdb reads no reply to a kill
        return;
    }
    if (running_) {
        // The debugger waits for the stop reply; anything else now is a protocol error on its side.
        log_("packet '" + packet.substr(0, 20) + "' while the core runs: ignored");
        return;
    }
    if (exited_ && !starts_with(packet, "D")) {
        reply("E02");  // the run is over; nothing is left to debug
        return;
    }
    const std::string answer = dispatch(packet);
    if (running_) return;  // the reply is the stop reply, sent by stopped()
    reply(answer);
    if (packet == "QStartNoAckMode") ack_mode_ = false;  // after the OK, which is still acknowledged
}

std::string Session::dispatch(const std::string& packet) {
    if (packet.empty()) return {};
    const std::string_view args = std::string_view(packet).substr(1);
    switch (packet[0]) {
        case '?': return stop_reply(last_stop_);
        case 'g': return read_registers();
        case 'G': return write_registers(args);
        case 'p': return read_register(args);
        case 'P': return write_register(args);
        case 'm': return read_memory(args);
        case 'M': return write_memory(args, false);
        case 'X': return write_memory(args, true);
        case 'Z': return breakpoint(args, true);
        case 'z': return breakpoint(args, false);
        case 'c': return resume(false, args);
        case 's': return resume(true, args);
        case 'C':
        case 'S': {
            // The signal to deliver means nothing to a bare core: resume as c/s would.
            const size_t semicolon = args.find(';');
            return resume(packet[0] == 'S', semicolon == std::string_view::npos ? std::string_view{}
                                                                                 : args.substr(semicolon + 1));
        }
        case 'D':
            end_ = End::Detached;
            return "OK";
        case 'H':  // one thread: any thread selection is it
        case 'T': return "OK";
        case 'q':
        case 'Q': return query(packet);
        case 'v':
            if (starts_with(packet, "vCont?")) return "vCont;c;C;s;S";
            if (starts_with(packet, "vCont;")) return v_cont(std::string_view(packet).substr(6));
            return {};  // vMustReplyEmpty and every other v packet: not supported
        default: return {};
    }
}

std::string Session::read_registers() {
    std::string out;
    for (int r = 0; r < kRegisterCount; ++r) out += word_hex(target_.read_register(static_cast<Reg>(r)));
    return out;
}

std::string Session::write_registers(std::string_view hex) {
    if (hex.size() != static_cast<size_t>(kRegisterCount) * 8) return kError;
    std::vector<uint32_t> values;
    for (int r = 0; r < kRegisterCount; ++r) {
        const auto v = parse_word_hex(hex.substr(static_cast<size_t>(r) * 8, 8));
        if (!v) return kError;
        values.push_back(*v);
    }
    bool ok = true;
    for (int r = 0; r < kRegisterCount; ++r) ok = target_.write_register(static_cast<Reg>(r), values[r]) && ok;
    return ok ? "OK" : kError;
}

std::string Session::read_register(std::string_view args) {
    const auto n = parse_number(args);
    if (!n || *n >= static_cast<uint32_t>(kRegisterCount)) return kError;
    return word_hex(target_.read_register(static_cast<Reg>(*n)));
}

std::string Session::write_register(std::string_view args) {
    const size_t equals = args.find('=');
    if (equals == std::string_view::npos) return kError;
    const auto n = parse_number(args.substr(0, equals));
    const auto value = parse_word_hex(args.substr(equals + 1));
    if (!n || !value || *n >= static_cast<uint32_t>(kRegisterCount)) return kError;
    return target_.write_register(static_cast<Reg>(*n), *value) ? "OK" : kError;
}

std::string Session::read_memory(std::string_view args) {
    uint32_t address = 0;
    uint32_t length = 0;
    if (!parse_pair(args, '\0', &address, &length, nullptr)) return kError;
    // The reply is two hex digits a byte and must fit the packet size gdb was told of; gdb
    // splits larger reads itself. A range that wraps past the top of memory is not mapped.
    length = std::min<uint32_t>(length, kMaxPayload / 2);
    if (length > 0 && address + (length - 1) < address) return kError;
    std::vector<uint8_t> bytes(length);
    if (!target_.read_memory(address, bytes)) return kError;
    return to_hex(bytes);
}

std::string Session::write_memory(std::string_view args, bool binary) {
    uint32_t address = 0;
    uint32_t length = 0;
    std::string_view data;
    if (!parse_pair(args, ':', &address, &length, &data)) return kError;
    std::vector<uint8_t> bytes;
    if (binary) {
        // The framer has already undone the escapes.
        bytes.assign(data.begin(), data.end());
    } else {
        auto decoded = from_hex(data);
        if (!decoded) return kError;
        bytes = std::move(*decoded);
    }
    if (bytes.size() != length) return kError;
    if (length == 0) return "OK";  // gdb's probe for X support
    if (address + (length - 1) < address) return kError;
    return target_.write_memory(address, bytes) ? "OK" : kError;
}

std::string Session::breakpoint(std::string_view args, bool insert) {
    // type,address,kind: 0 software and 1 hardware breakpoint (kind: instruction size), 2 write,
    // 3 read, 4 access watchpoint (kind: the length watched).
    if (args.size() < 2 || args[1] != ',') return kError;
    const char type = args[0];
    uint32_t address = 0;
    uint32_t length = 0;
    const size_t conditions = args.find(';');  // target-side conditions: not supported, ignored
    if (!parse_pair(args.substr(2, conditions == std::string_view::npos ? std::string_view::npos : conditions - 2),
                    '\0', &address, &length, nullptr))
        return kError;
    if (type == '0' || type == '1') {
        const auto key = std::make_pair(type, address);
        const auto other = std::make_pair(type == '0' ? '1' : '0', address);
        if (insert) {
            if (breakpoints_.contains(key)) return "OK";
            if (!breakpoints_.contains(other) && !target_.add_breakpoint(address)) return kError;
            breakpoints_.insert(key);
        } else {
            if (breakpoints_.erase(key) == 0) return kError;
            if (!breakpoints_.contains(other)) target_.remove_breakpoint(address);
        }
        return "OK";
    }
    if (type < '2' || type > '4') return {};  // unknown type: not supported
    if (length == 0) return kError;
    const WatchKind kind = type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access;
    const auto key = std::make_tuple(kind, address, length);
    if (insert) {
        if (watchpoints_.contains(key)) return "OK";
        if (!target_.add_watchpoint(kind, address, length)) return kError;
        watchpoints_.insert(key);
    } else {
        if (watchpoints_.erase(key) == 0) return kError;
        target_.remove_watchpoint(kind, address, length);
    }
    return "OK";
}

std::string Session::query(const std::string& packet) {
    if (starts_with(packet, "qSupported")) {
        char text[128];
        std::snprintf(text, sizeof text, "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+",
                      kMaxPayload);
        return text;
    }
    if (packet == "QStartNoAckMode") return "OK";
    if (starts_with(packet, "qXfer:features:read:")) return features(std::string_view(packet).substr(20));
    if (starts_with(packet, "qRcmd,")) return monitor(std::string_view(packet).substr(6));
    if (packet == "qAttached") return "1";  // a board that was running: quitting gdb detaches
    if (packet == "qC") return "QC1";
    if (packet == "qfThreadInfo") return "m1";
    if (packet == "qsThreadInfo") return "l";
    if (starts_with(packet, "qSymbol")) return "OK";
    return {};
}

std::string Session::monitor(std::string_view hex) {
    const auto bytes = from_hex(hex);
    if (!bytes) return kError;
    std::string command(bytes->begin(), bytes->end());
    while (!command.empty() && command.back() == ' ') command.pop_back();
    while (!command.empty() && command.front() == ' ') command.erase(0, 1);
    if (command == "reset") {
        // Whoever runs the core resets the board; the reply comes with its stop.
        running_ = true;
        resetting_ = true;
        resume_ = Resume::Reset;
        return {};
    }
    if (command == "time") {
        console(target_.describe_time() + "\n");
    } else if (command == "help" || command.empty()) {
        console("monitor reset   system reset of the board; the core halts at the reset vector\n"
                "monitor time    virtual time (it stands still while the core is halted)\n");
    } else {
        console("unknown monitor command '" + command + "' (there are: reset, time, help)\n");
    }
    return "OK";
}

std::string Session::v_cont(std::string_view actions) {
    // One thread: the first action decides (c, s, or C/S with a signal that is ignored).
    const std::string_view action = actions.substr(0, actions.find_first_of(";:"));
    if (action == "c" || starts_with(action, "C")) return resume(false, {});
    if (action == "s" || starts_with(action, "S")) return resume(true, {});
    return kError;
}

std::string Session::resume(bool single_step, std::string_view address) {
    if (!address.empty()) {
        const auto pc = parse_number(address);
        if (!pc || !target_.write_register(Reg::Pc, *pc)) return kError;
    }
    running_ = true;
    resume_ = single_step ? Resume::Step : Resume::Continue;
    return {};
}

std::string Session::stop_reply(const StopReason& stop) {
    last_stop_ = stop;
    switch (stop.kind) {
        case StopReason::Kind::Exited: exited_ = true; return "W00";
        case StopReason::Kind::Terminated: exited_ = true; return "X" + signal_hex(kSigSegv);
        case StopReason::Kind::Fault: return "T" + signal_hex(kSigSegv);
        case StopReason::Kind::Watchpoint: {
            const char* name = stop.watch == WatchKind::Write ? "watch" : stop.watch == WatchKind::Read ? "rwatch"
                                                                                                      : "awatch";
            char text[32];
            std::snprintf(text, sizeof text, "%s:%08x;", name, stop.address);
            return "T" + signal_hex(kSigTrap) + text;
        }
        case StopReason::Kind::Interrupted: return "T" + signal_hex(kSigInt);
        case StopReason::Kind::None:
        case StopReason::Kind::Step:
        case StopReason::Kind::Breakpoint: return "T" + signal_hex(kSigTrap);
    }
    return "T" + signal_hex(kSigTrap);
}

}  // namespace gdb
