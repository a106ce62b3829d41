/*
 * Checks that a flag reads false until it is written, and that its value is stored where a new
 * object or a reader of the config file finds it. The stored value outlives the objects, so both
 * cases end by setting their flag back to false.
 */
#include "platform/system/UserDefaultsFlag.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(UserDefaultsFlag, AbsentReadsFalseAndAWrittenValueSurvivesANewObject)
{
    const UserDefaultsFlag flag(QStringLiteral("test.flag.roundTrip"));
    EXPECT_FALSE(flag.value());

    flag.set(true);
    // Read through a new object, so the value cannot come from state kept inside flag.
    EXPECT_TRUE(UserDefaultsFlag(QStringLiteral("test.flag.roundTrip")).value());
    EXPECT_FALSE(UserDefaultsFlag(QStringLiteral("test.flag.other")).value());

    flag.set(false);
    EXPECT_FALSE(UserDefaultsFlag(QStringLiteral("test.flag.roundTrip")).value());
}

TEST(UserDefaultsFlag, SystemAudioFlagIsStoredUnderTheApplicationKeyInTheUsersConfigFile)
{
    const auto flag = UserDefaultsFlag::systemAudioEverCaptured();
    EXPECT_EQ(flag.key(), QStringLiteral("org.quorumledger.QuorumLedger.systemAudio.everCaptured"));
    flag.set(true);

    // Read the file itself, as a later run of the program (or a person) would find it.
    const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         QStringLiteral("/quorumLedger/quorumLedger.conf");
    ASSERT_TRUE(QFile::exists(path)) << path.toStdString();
    // Opened by path and format, which checks the file's place and key without going through
    // UserDefaultsFlag.
    QSettings raw(path, QSettings::IniFormat);
    EXPECT_TRUE(raw.value(QStringLiteral("org.quorumledger.QuorumLedger.systemAudio.everCaptured"))
                    .toBool());
    flag.set(false);
}

} // namespace
} // namespace ql
