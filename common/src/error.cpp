/*
 * Turns errors into text and records where they arose. Frame addresses are gathered cheaply when
 * an error is built and resolved to names only when the backtrace is first printed; an environment
 * switch, read once and kept in an atomic, decides whether they are gathered. Functions for single
 * errors give a short sentence or a debug form, and two functions walk a chain of causes from the
 * outermost error inward. The UTF-8 checker produces the positions that one of these errors
 * prints.
 */
#include "orvale/error.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <boost/stacktrace.hpp>

namespace orvale {

namespace {
// 0: not yet read, 1: off, 2: on. Two threads that build their first error together may both
// read the environment; they store the same answer.
std::atomic<int> g_backtrace_switch{0};

// Where a frame without a name lies: the file of its shared object or executable and the offset
// in it, which a symbol file can resolve later; empty when the address is in none.
std::string module_offset(const void* address) {
    // dladdr returns 0 when the address lies in no loaded object. Subtracting the load base makes
    // the offset independent of where the object was loaded in this run: base 0x5000 and address
    // 0x5234 give "+0x234". The text starts with a space because it is put straight after
    // "<unresolved>".
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname || !info.dli_fbase) return {};
    std::ostringstream out;
    out << " in " << info.dli_fname << "+0x" << std::hex
        << (reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    return out.str();
}

// One line per frame with the function's name and, where debug information has them, its source
// file and line. Names come from the linked libbacktrace back-end, which reads the symbol tables
// and debug information of the program and of each shared library.
std::string resolve_text(const std::vector<const void*>& frames) {
    std::ostringstream out;
    out << "stack backtrace:";
    std::size_t i = 0;
    for (const void* address : frames) {
        const boost::stacktrace::frame f(address);
        // One space less from frame 10 on, so that the colons of one-digit and two-digit frame
        // numbers line up.
        out << "\n" << (i < 10 ? "   " : "  ") << i << ": " << f.address();
        if (f.empty()) {
            out << " - <no info>";
        } else {
            std::string name = f.name();
            out << " - " << (name.empty() ? "<unresolved>" + module_offset(f.address()) : name);
            std::string file = f.source_file();
            if (!file.empty()) out << "\n             at " << file << ":" << f.source_line();
        }
        ++i;
    }
    return out.str();
}
}  // namespace

// Any value of the variable except exactly "0" turns backtraces on; an unset one leaves them off.
// The answer is kept, so a later change of the environment has no effect until the switch is set
// back to 0.
bool Backtrace::enabled() {
    int s = g_backtrace_switch.load(std::memory_order_acquire);
    if (s == 0) {
        const char* v = std::getenv("ORVALE_BACKTRACE");
        s = (v != nullptr && std::strcmp(v, "0") != 0) ? 2 : 1;
        g_backtrace_switch.store(s, std::memory_order_release);
    }
    return s == 2;
}

// Only addresses are stored here, since looking up names and lines is far slower and many errors
// are never printed. A null result means backtraces are off, and callers must allow for it.
std::shared_ptr<const Backtrace> Backtrace::capture_if_enabled() {
    if (!enabled()) return nullptr;
    std::vector<const void*> frames;
    for (const auto& f : boost::stacktrace::stacktrace()) frames.push_back(f.address());
    return std::make_shared<const Backtrace>(std::move(frames));
}

// Resolves on the first call only; threads that call at the same time wait for that one result. If
// resolving throws, call_once leaves the flag unset and the next call tries again. The reference
// stays valid as long as this object.
const std::string& Backtrace::text() const {
    std::call_once(resolved_, [this] { text_ = resolve_text(frames_); });
    return text_;
}

// Makes the next call of enabled() read the environment again.
void Backtrace::reset_switch_for_tests() { g_backtrace_switch.store(0); }

// Works byte by byte, so bytes from 0x80 up, and with them multi-byte UTF-8 characters, pass
// through unchanged.
std::string debug_quote(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xf]);
                    out += "}";
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// A null pointer prints as None. Printing a backtrace here resolves it if nothing has done so
// before.
std::string debug_state(const AnyError* next_error, const Backtrace* backtrace) {
    std::string out = "State { next_error: ";
    if (next_error) {
        out += "Some(" + next_error->to_debug_text() + ")";
    } else {
        out += "None";
    }
    out += ", backtrace: ";
    if (backtrace) {
        out += "Some(" + backtrace->text() + ")";
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

// For example, error number 2 gives "No such file or directory (os error 2)" in the default
// locale.
std::string os_error_text(int errnum) {
    char buf[256];
    // The GNU strerror_r returns a pointer that may or may not be buf.
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

// A message that is set takes precedence over the error number; debug_payload chooses by the same
// test, so both forms describe the same fault.
std::string IoError::text() const { return message.empty() ? os_error_text(errnum) : message; }

std::string IoError::debug_payload() const {
    if (!message.empty()) return "Custom { message: " + debug_quote(message) + " }";
    return "Os { code: " + std::to_string(errnum) + ", message: " + debug_quote(os_error_text(errnum)) + " }";
}

std::string Utf8Error::text() const {
    // A missing error_len means the text ended in the middle of a character, so more bytes could
    // still complete it; a present one counts the bytes that can never become valid.
    if (error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::string Utf8Error::debug_payload() const {
    return "Utf8Error { valid_up_to: " + std::to_string(valid_up_to) +
           ", error_len: " + (error_len ? "Some(" + std::to_string(*error_len) + ")" : std::string("None")) +
           " }";
}

std::string ParseIntError::text() const {
    switch (reason) {
        case Reason::Empty:
            return "cannot parse integer from empty string";
        case Reason::InvalidDigit:
            return "invalid digit found in string";
        case Reason::PosOverflow:
            return "number too large to fit in target type";
        case Reason::NegOverflow:
            return "number too small to fit in target type";
    }
    // Reached only for a number outside the enumeration.
    return "invalid integer";
}

std::string ParseIntError::debug_payload() const {
    // Indexed by the number of the reason, so the order here must match the order in which the
    // enumeration declares its values.
    static const char* names[] = {"Empty", "InvalidDigit", "PosOverflow", "NegOverflow"};
    return std::string("ParseIntError { kind: ") + names[static_cast<int>(reason)] + " }";
}

// Returns nothing for valid text, the empty text included. Otherwise valid_up_to is the start of
// the first faulty sequence, and everything before it is valid.
std::optional<Utf8Error> check_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xbf;
        // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII
        // characters; leads above 0xf4 would pass U+10FFFF.
        if (c >= 0xc2 && c <= 0xdf)
            len = 2;
        else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            // After 0xe0 and 0xf0 a low second byte would be an overlong form; after 0xed a high
            // one would be a surrogate (U+D800..U+DFFF), and after 0xf4 one beyond U+10FFFF.
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else
            return Utf8Error{i, std::uint8_t{1}};
        // Check the continuation bytes; the first one has a narrowed range for some leads.
        for (std::size_t k = 1; k < len; ++k) {
            // Going byte by byte tells a cut-off sequence from a wrong one: "a" E2 82 gives index
            // 1 without a length, while "a" E2 82 28 gives index 1 with length 2, as k is 2 at the
            // wrong byte.
            if (i + k >= n) return Utf8Error{i, std::nullopt};
            unsigned char cc = p[i + k];
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
            if (cc < l || cc > h) return Utf8Error{i, static_cast<std::uint8_t>(k)};
        }
        i += len;
    }
    return std::nullopt;
}

// One line for each error, outermost first, then the backtrace that the outermost error returns,
// if any; each part ends with a line break.
std::string display_chain(const AnyError& e) {
    std::string out = "Error: " + e.to_text() + "\n";
    for (const AnyError* c = e.cause(); c; c = c->cause()) out += "Caused by: " + c->to_text() + "\n";
    if (const Backtrace* bt = e.backtrace()) out += bt->text() + "\n";
    return out;
}

// The same walk on one line without a backtrace, as in "outer: middle: root".
std::string text_with_causes(const AnyError& e) {
    std::string out = e.to_text();
    for (const AnyError* c = e.cause(); c; c = c->cause()) out += ": " + c->to_text();
    return out;
}

}  // namespace orvale
