// Start at login: the autostart entry the panel's menu writes is what a desktop session runs. The
// test runs the entry's Exec line as a session would, with private folders and no sound server,
// and waits until the program shows itself.
#include "platform/system/AutostartEntry.h"

#include "TestUtil.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace ql::test {
namespace {

using namespace std::chrono_literals;

// The Exec value split into arguments as desktop entries quote them (double quotes, with
// backslash escapes inside them).
QStringList execArguments(const QString& exec)
{
    // `quoted` says whether the scan is inside double quotes, and `any` whether the current
    // argument had a quote at all. Without `any`, an argument written as "" would vanish: a "" b
    // gives three arguments, the middle one empty.
    QStringList arguments;
    QString current;
    bool quoted = false;
    bool any = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        // A backslash escapes only inside quotes; outside them it is an ordinary character. One
        // that ends the string has nothing to escape and is kept as it is by the last branch.
        if (quoted && c == QLatin1Char('\\') && i + 1 < exec.size()) {
            // Stepping over the escaped character here keeps an escaped quote from closing the
            // argument: "\"q\"" gives "q" with its quotes.
            current += exec.at(++i);
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
            any = true;
        } else if (c == QLatin1Char(' ') && !quoted) {
            // A run of spaces yields no empty arguments, since after the first one there is
            // neither text nor a quote to report.
            if (any || !current.isEmpty()) {
                arguments << current;
            }
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    // The last argument has no space after it to end it.
    if (any || !current.isEmpty()) {
        arguments << current;
    }
    return arguments;
}

TEST(AutostartEntryExec, QuotesAPathWithReservedCharacters)
{
    const struct
    {
        QString executable;
        QString exec;
    } cases[] = {
        {"/usr/bin/quorumledger", "/usr/bin/quorumledger"},
        {"/home/a b/bin/ql", "\"/home/a b/bin/ql\""},
        {"/opt/$x/\"q\"", "\"/opt/\\$x/\\\"q\\\"\""},
    };
    for (const auto& c : cases) {
        const AutostartEntry entry(QStringLiteral("/tmp/x.desktop"), c.executable);
        EXPECT_EQ(entry.execLine(), c.exec);
        // Reading the line back must give the path as a single argument, so the space in "/home/a
        // b/bin/ql" does not split it.
        EXPECT_EQ(execArguments(entry.execLine()), QStringList{c.executable});
    }
}

TEST(AutostartLaunch, TheEntrysExecLineStartsTheProgram)
{
    const AutostartEntry entry = AutostartEntry::forThisProgram(QStringLiteral(QL_PROGRAM_PATH));
    ASSERT_TRUE(entry.setEnabled(true));
    QFile file(entry.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString exec;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("Exec=")) {
            exec = QString::fromUtf8(line.mid(5));
        }
    }
    const QStringList arguments = execArguments(exec);
    // The arguments are used below with first(), which needs a list that is not empty.
    ASSERT_FALSE(arguments.isEmpty()) << "no Exec line in " << entry.path().toStdString();

    // Declared before the process, so the folder is removed only after the QProcess is destroyed.
    QTemporaryDir session;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
        const QString folder = session.path() + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(folder);
        environment.insert(QLatin1String(name), folder);
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("PULSE_SERVER"), session.path() + QStringLiteral("/none"));
    environment.insert(QStringLiteral("QL_SPEECH_ENDPOINTS"), QStringLiteral("127.0.0.1:9"));
    environment.insert(QStringLiteral("QL_LLM_ENDPOINTS"), QStringLiteral("127.0.0.1:9"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    QProcess program;
    program.setProcessEnvironment(environment);
    // Both channels go into one buffer, so a failure message shows errors beside normal output.
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(arguments.first(), arguments.mid(1));
    ASSERT_TRUE(program.waitForStarted(10000)) << program.errorString().toStdString();
    QByteArray output;
    // An early exit ends the wait too, instead of using up the 60 s. The output is collected
    // across calls because the word may arrive split between two reads.
    const bool shown = waitUntil(
        [&] {
            output += program.readAll();
            return output.contains("shown") || program.state() == QProcess::NotRunning;
        },
        60s);
    // The wait also succeeds when the program has exited, so the word itself is checked again.
    EXPECT_TRUE(shown && output.contains("shown")) << "the program did not show itself:\n"
                                                   << output.toStdString();

    ::kill(pid_t(program.processId()), SIGTERM);
    EXPECT_TRUE(program.waitForFinished(20000));
    // QProcess reports death by a signal as CrashExit, so this holds only if the program turns
    // SIGTERM into an exit of its own.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_TRUE(entry.setEnabled(false));
}

} // namespace
} // namespace ql::test
