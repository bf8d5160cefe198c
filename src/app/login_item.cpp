/*
 * Turns opening at login on and off through one autostart file, whose presence and contents are
 * the only state. enable() builds the complete text through entryFor() and execArgument(), so a
 * path that cannot be written fails before the disk is touched. isEnabled() reads the file anew on
 * each call and so sees changes made by the desktop's settings.
 */
#include "app/login_item.hpp"

#include <unistd.h>

#include <QString>
#include <cerrno>

#include "core/platform/error.hpp"
#include "core/platform/files.hpp"
#include "core/platform/home.hpp"
#include "core/platform/text_pieces.hpp"

namespace corvane {

namespace {

constexpr size_t entryLimit = 64 * 1024;

}  // namespace

XdgAutostartEntry::XdgAutostartEntry(const Environment& environment)
    : file_(files::join(files::join(xdgConfigHome(environment), "autostart"), fileName)) {}

std::string XdgAutostartEntry::execArgument(const std::string& path) {
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw Error("The app's path holds a control character, so no autostart entry can name it.");
    // Decoding replaces malformed bytes, so such a path does not survive the round trip and
    // differs from the original.
    if (QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())).toUtf8().toStdString() != path)
        throw Error("The app's path is not UTF-8 text, so no autostart entry can name it.");
    std::string quoted = "\"";
    // Example: /opt/a$b% becomes "/opt/a\\$b%%" with the quotes included. A backslash in the path
    // ends up as four: three added here and the character itself below.
    for (const char c : path) {
        switch (c) {
            // Escaped inside the quotes, and that backslash doubled for the value.
            case '"':
            case '`':
            case '$': quoted += "\\\\"; break;
            case '\\': quoted += "\\\\\\"; break;
            case '%': quoted += '%'; break;
            default: break;
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string XdgAutostartEntry::entryFor(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Corvane\n"
           "Comment=Opens Corvane in the tray when you log in\n"
           "Exec=" +
           execArgument(executable) + " " + atLoginArgument +
           "\n"
           "Icon=corvane-agent\n"
           "Terminal=false\n"
           "StartupNotify=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool XdgAutostartEntry::isEnabled() const {
    const files::FileRead read = files::readRegularFile(file_, entryLimit);
    if (!read.ok()) return false;
    bool inEntry = false;
    for (const std::string& raw : text::split(read.bytes, '\n', text::EmptyPieces::keep)) {
        const std::string_view line = text::trim(raw, " \t\r");
        // Only keys in the main group count; the same line under another group header is ignored.
        if (line.starts_with('[')) inEntry = line == "[Desktop Entry]";
        if (!inEntry) continue;
        // A desktop's own settings turn an entry off in one of these ways.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

void XdgAutostartEntry::enable(const std::string& executable) const {
    const std::string entry = entryFor(executable);
    // Compares the whole text, so an entry that was switched off or names another executable is
    // rewritten, while an identical one is left untouched.
    if (files::readAll(file_) == entry) return;
    files::createDirectories(files::parentPath(file_));
    files::writeAtomically(file_, entry, 0644);
}

void XdgAutostartEntry::disable() const {
    // An entry that is already gone counts as success, so disabling twice is fine.
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) throw FileError("remove", file_, errno);
}

std::shared_ptr<const LoginItem> loginItemFor(const Environment& environment) {
#if defined(__APPLE__)
    // The app opens at login only where the user put it among their own
    // login items; the service starts at login without it.
    (void)environment;
    return nullptr;
#else
    return std::make_shared<XdgAutostartEntry>(environment);
#endif
}

}  // namespace corvane
