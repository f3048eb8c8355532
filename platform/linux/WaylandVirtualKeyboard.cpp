/*
 * Types text by giving the compositor a keymap made for that text and then pressing its keys.
 * type() decodes and checks the whole text, splits it into parts and hands them to Impl::typePart,
 * which builds a keymap with keymapFor, uploads it and sends a press and release per character.
 * The keymap and the key events agree through one rule: a character's index among the part's
 * distinct characters, added to firstKeycode, is its keycode.
 */
#include "platform/linux/WaylandVirtualKeyboard.hpp"

#include <glib.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "platform/linux/WaylandClient.hpp"
#include "platform/linux/WaylandProtocols.hpp"

namespace lark::linux_ {

namespace {

// Keys per uploaded keymap; a longer text with more distinct characters is typed in parts.
constexpr std::size_t keysPerKeymap = 200;
// With 200 keys the keycodes run from 9 to 208.
constexpr std::uint32_t firstKeycode = 9;  // XKB keycodes start above the 8 reserved ones

// The text's code points; empty when it is not valid UTF-8.
std::u32string decodeUtf8(const std::string& text) {
    // With an explicit length, GLib also rejects a NUL byte inside the text, so such a text comes
    // back empty too.
    std::u32string out;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return out;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
        out.push_back(static_cast<char32_t>(g_utf8_get_char(p)));
    }
    return out;
}

// A line feed is typed as the Return key rather than through the Unicode conversion. NoSymbol
// comes back for a code point without a keysym.
xkb_keysym_t keysymOf(char32_t c) {
    if (c == U'\n') return XKB_KEY_Return;
    if (c == U'\t') return XKB_KEY_Tab;
    return xkb_utf32_to_keysym(c);
}

// Cut to the protocol's 32 bits, so it wraps about every 49.7 days; it serves as an event
// timestamp, not as a clock time.
std::uint32_t nowMilliseconds() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Gives the characters consecutive keycodes in their order and writes one keycode line and one
// single-level symbol line for each. For "ab" that is <K9> = 9 with [ a ] and <K10> = 10 with [ b
// ], and a maximum of 11. No key needs Shift, since each has one level. The result is also empty
// when libxkbcommon cannot compile the source, for instance when its "complete" includes are not
// found.
std::string WaylandVirtualKeyboard::keymapFor(const std::u32string& characters) {
    std::string keycodes, symbols;
    std::uint32_t code = firstKeycode;
    for (const char32_t c : characters) {
        const xkb_keysym_t sym = keysymOf(c);
        char name[64];
        if (sym == XKB_KEY_NoSymbol || xkb_keysym_get_name(sym, name, sizeof name) <= 0) return {};
        keycodes += "    <K" + std::to_string(code) + "> = " + std::to_string(code) + ";\n";
        symbols += "    key <K" + std::to_string(code) + "> { [ " + name + " ] };\n";
        ++code;
    }
    const std::string source = "xkb_keymap {\n  xkb_keycodes \"lark\" {\n    minimum = 8;\n    maximum = " +
                               std::to_string(std::max<std::uint32_t>(code, firstKeycode + 1)) + ";\n" +
                               keycodes +
                               "  };\n  xkb_types \"lark\" { include \"complete\" };\n"
                               "  xkb_compatibility \"lark\" { include \"complete\" };\n"
                               "  xkb_symbols \"lark\" {\n" +
                               symbols + "  };\n};\n";
    // Compiled here, so that what is uploaded stands on its own (no includes left to resolve).
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) return {};
    xkb_keymap* keymap =
        xkb_keymap_new_from_string(context, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::string out;
    if (keymap) {
        // The string is allocated by libxkbcommon and has to be released with free.
        if (char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1)) {
            out = text;
            free(text);
        }
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return out;
}

// The client is declared first, so the connection outlives the destructor body that destroys the
// two proxies.
struct WaylandVirtualKeyboard::Impl {
    WaylandClient client;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;

    explicit Impl(const std::string& socket) : client(socket) {
        if (!client.seat()) throw WaylandClient::Unavailable("the compositor has no seat");
        manager = client.bind<zwp_virtual_keyboard_manager_v1>(wayland::virtualKeyboardManager, 1);
        if (!manager) throw WaylandClient::Unavailable("the compositor offers no virtual keyboard");
        keyboard = wayland::createVirtualKeyboard(manager, client.seat());
        client.roundtrip();
    }
    ~Impl() {
        // The keyboard's destroy is a request that is merely queued, hence the flush at the end.
        if (keyboard) wayland::destroy(keyboard);
        if (manager) wayland::destroy(manager);
        client.flush();
    }

    // Passes the keymap in an anonymous memory file, since the protocol takes a descriptor and a
    // size. A short write counts as failure and sends nothing; true means that the request was
    // queued, not that the compositor accepted the keymap.
    bool upload(const std::string& keymap) {
        const int fd = memfd_create("lark-keymap", MFD_CLOEXEC);
        if (fd < 0) return false;
        const std::size_t size = keymap.size() + 1;  // with its terminating NUL
        bool written = write(fd, keymap.c_str(), size) == static_cast<ssize_t>(size);
        if (written) wayland::keymap(keyboard, wayland::keymapFormatXkbV1, fd, static_cast<std::uint32_t>(size));
        close(fd);  // sent with the request (libwayland duplicates it)
        return written;
    }

    // Types one part whose distinct characters fit one keymap.
    bool typePart(const std::u32string& part) {
        // Distinct characters in order of first appearance; keymapFor numbers them in this same
        // order.
        std::u32string keys;
        for (const char32_t c : part) {
            if (keys.find(c) == std::u32string::npos) keys.push_back(c);
        }
        const std::string keymap = keymapFor(keys);
        if (keymap.empty() || !upload(keymap)) return false;
        // Clears depressed, latched and locked modifiers and the layout group, so that the plain
        // level of each key applies.
        wayland::modifiers(keyboard, 0, 0, 0, 0);
        client.roundtrip();
        // In "hello" the distinct characters are "helo", so l has index 2, keycode 11 and evdev
        // code 3. The release follows each press at once, so a doubled letter is two separate
        // presses.
        for (const char32_t c : part) {
            // evdev codes are XKB keycodes less 8
            const auto code = firstKeycode + static_cast<std::uint32_t>(keys.find(c)) - 8;
            wayland::key(keyboard, nowMilliseconds(), code, wayland::keyPressed);
            wayland::key(keyboard, nowMilliseconds(), code, wayland::keyReleased);
        }
        client.roundtrip();
        return true;
    }
};

WaylandVirtualKeyboard::WaylandVirtualKeyboard(const std::string& socket)
    : impl_(std::make_unique<Impl>(socket)) {}

WaylandVirtualKeyboard::~WaylandVirtualKeyboard() = default;

std::size_t WaylandVirtualKeyboard::type(const std::string& text) {
    // Invalid UTF-8 and an empty text both end here with 0.
    const std::u32string characters = decodeUtf8(text);
    if (characters.empty()) return 0;
    // Every part's keymap is checked before the first key goes out: a text with a character
    // that has no key symbol is not typed in part.
    std::vector<std::u32string> parts(1);
    // The distinct characters of the current part only. The 201st distinct one opens a new part
    // and starts the count again, so a character from the part before needs a key in the new
    // keymap too.
    std::u32string distinct;
    for (const char32_t c : characters) {
        if (keysymOf(c) == XKB_KEY_NoSymbol) return 0;
        if (distinct.find(c) == std::u32string::npos) {
            if (distinct.size() == keysPerKeymap) {
                parts.emplace_back();
                distinct.clear();
            }
            distinct.push_back(c);
        }
        parts.back().push_back(c);
    }
    // Counts UTF-8 bytes of finished parts, so "é" adds 2. A part that fails or is interrupted by
    // Unavailable adds nothing, and the parts after it are not tried.
    std::size_t typed = 0;
    try {
        for (const auto& part : parts) {
            if (!impl_->typePart(part)) break;
            for (const char32_t c : part) typed += static_cast<std::size_t>(g_unichar_to_utf8(c, nullptr));
        }
    } catch (const WaylandClient::Unavailable&) {
    }
    return typed;
}

}  // namespace lark::linux_
