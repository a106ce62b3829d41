#pragma once

#include <QString>

namespace ql {

// The program's XDG autostart entry ($XDG_CONFIG_HOME/autostart/<application id>.desktop), which
// desktops read at login to start the program. Written with the program's own path so that a
// build outside PATH starts too; removing it turns start at login off.
//
// Any thread; each call reads or writes the file on the spot.
class AutostartEntry
{
public:
    // The entry of this program, for `executable` (default: the running program's path).
    static AutostartEntry forThisProgram(QString executable = {});

    explicit AutostartEntry(QString path, QString executable)
        : m_path(std::move(path)), m_executable(std::move(executable))
    {}

    const QString& path() const { return m_path; }
    // The Exec line's value: the executable, quoted as desktop entries quote arguments.
    QString execLine() const;
    // True when an entry exists and is not switched off (Hidden=true or
    // X-GNOME-Autostart-enabled=false, as a desktop's own settings may leave it).
    bool isEnabled() const;
    // Writes or removes the entry. Returns false (and logs why) when the file cannot be written
    // or removed.
    bool setEnabled(bool enabled) const;

private:
    QString m_path;
    QString m_executable;
};

} // namespace ql
