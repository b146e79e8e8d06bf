// Instances and the switches that name them: the parser, the names, and the rule that
// decides from an installed unit or service whether an installation may replace or
// remove it. The systemd unit that -install writes: unit_file_test.cpp.
#include "service/instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/command_line.h"

namespace {


struct Parsed {
  bool install, uninstall, silent, named;
  std::string instance;
};

void ExpectParsed(const std::vector<std::string>& args, const Parsed& want) {
  std::string trace;
  for (const auto& a : args) trace += "[" + a + "]";
  SCOPED_TRACE(trace);
  const CommandSwitches got = ParseSwitches(args);
  EXPECT_EQ(got.install, want.install);
  EXPECT_EQ(got.uninstall, want.uninstall);
  EXPECT_EQ(got.silent, want.silent);
  EXPECT_EQ(got.named, want.named);
  EXPECT_EQ(got.instance, want.instance);
}

TEST(Switches, TheOldOnesAreReadAsBefore) {
  ExpectParsed({"-install"}, {true, false, false, false, ""});
  ExpectParsed({"/INSTALL", "/Silent"}, {true, false, true, false, ""});
  ExpectParsed({"-uninstall", "-install"}, {true, true, false, false, ""});
  ExpectParsed({"-SILENT", "/uNiNsTaLl"}, {false, true, true, false, ""});
  ExpectParsed({"install", "--install", "-", "/", ""}, {false, false, false, false, ""});
  ExpectParsed({}, {false, false, false, false, ""});
}

TEST(Switches, AWordRightAfterInstallUninstallOrInstanceNamesTheInstance) {
  ExpectParsed({"-install", "line2"}, {true, false, false, true, "line2"});
  ExpectParsed({"/install", "line2", "/silent"}, {true, false, true, true, "line2"});
  ExpectParsed({"-uninstall", "line2", "-silent"}, {false, true, true, true, "line2"});
  ExpectParsed({"-instance", "line2"}, {false, false, false, true, "line2"});
  ExpectParsed({"-INSTANCE", "b", "-install"}, {true, false, false, true, "b"});
  // a switch is no name, and a word after anything else is ignored as before
  ExpectParsed({"-install", "-silent", "b"}, {true, false, true, false, ""});
  ExpectParsed({"-silent", "b", "-install"}, {true, false, true, false, ""});
  ExpectParsed({"-instance"}, {false, false, false, false, ""});
  // the first name counts; an unusable one is kept for the check to refuse
  ExpectParsed({"-install", "a", "-instance", "b"}, {true, false, false, true, "a"});
  ExpectParsed({"-install", "a b"}, {true, false, false, true, "a b"});
}

TEST(Instances, NamesAndTheServicesTheyMake) {
  EXPECT_TRUE(ValidInstanceName("line2"));
  EXPECT_TRUE(ValidInstanceName("Line_2-east"));
  EXPECT_TRUE(ValidInstanceName(std::string(32, 'a')));
  const std::vector<std::string> bad = {
      "", "a b", "a/b", "a\\b", "a.b", "a@b", "a%b", std::string(33, 'a'), "\xD0\xB0"};
  for (const std::string& name : bad) EXPECT_FALSE(ValidInstanceName(name)) << name;
  EXPECT_EQ(InstanceServiceName(""), "Tolvane");
  EXPECT_EQ(InstanceServiceName("line2"), "Tolvane-line2");
  EXPECT_EQ(InstanceDisplayName(""), "Quenlith");
  EXPECT_EQ(InstanceDisplayName("line2"), "Quenlith (line2)");
  SetInstance("line2");
  EXPECT_EQ(ServiceName(), "Tolvane-line2");
  SetInstance("");
  EXPECT_EQ(ServiceName(), "Tolvane");
}

TEST(Instances, TheExecutableOfAnInstalledUnit) {
  EXPECT_EQ(UnitExecutable("[Service]\nType=notify\nExecStart=\"/opt/quenlith/quenlith\"\n"),
            "/opt/quenlith/quenlith");
  EXPECT_EQ(UnitExecutable("[Service]\nExecStart=\"/opt/a b/quenlith\" -instance b\n"), "/opt/a b/quenlith");
  EXPECT_EQ(UnitExecutable("ExecStart=\"/opt/100%%/quenlith\"\n"), "/opt/100%/quenlith");
  // written by hand: no quotes, blanks, a prefix, Windows line ends
  EXPECT_EQ(UnitExecutable("  ExecStart = -/usr/lib/quenlith/quenlith -silent\r\n"),
            "/usr/lib/quenlith/quenlith");
  EXPECT_EQ(UnitExecutable("ExecStart=/usr/lib/quenlith/quenlith\r\n"), "/usr/lib/quenlith/quenlith");
  EXPECT_EQ(UnitExecutable("ExecStart='/x/y'\n"), "/x/y");
  // the setting's last value counts; neighbours that only begin alike do not
  EXPECT_EQ(UnitExecutable("ExecStart=/a\nExecStart=/b\nExecStartPre=/c\n"), "/b");
  EXPECT_EQ(UnitExecutable("ExecStartPost=/c\n#ExecStart=/d\n"), "");
  EXPECT_EQ(UnitExecutable(""), "");
}

TEST(Instances, TheExecutableOfAHandWrittenUnitAsSystemdReadsIt) {
  // quotes anywhere in the word, backslash escapes in and out of them
  EXPECT_EQ(UnitExecutable("ExecStart=/opt/\"a b\"/q -x\n"), "/opt/a b/q");
  EXPECT_EQ(UnitExecutable("ExecStart=/opt/a\\x20b/q\n"), "/opt/a b/q");
  EXPECT_EQ(UnitExecutable("ExecStart=\"/opt/a\\sb/q\"\n"), "/opt/a b/q");
  EXPECT_EQ(UnitExecutable("ExecStart=/opt/\\u03a9\\101/q\n"), "/opt/\xCE\xA9" "A/q");
  EXPECT_EQ(UnitExecutable("ExecStart=\"/opt/it\\'s/q\"\n"), "/opt/it's/q");
  EXPECT_EQ(UnitExecutable("ExecStart='/opt/a\"b/q'\n"), "/opt/a\"b/q");
  // a prefix inside the quotes is still one; an escape systemd does not know stays
  EXPECT_EQ(UnitExecutable("ExecStart=\"-/opt/q\"\n"), "/opt/q");
  EXPECT_EQ(UnitExecutable("ExecStart=/opt/a\\qb\n"), "/opt/a\\qb");
  // an empty ExecStart= clears the commands before it
  EXPECT_EQ(UnitExecutable("ExecStart=/a\nExecStart=\n"), "");
}

TEST(Instances, TheExecutableOfAServiceCommandLine) {
  EXPECT_EQ(CommandExecutable("\"C:\\Program Files\\Quenlith\\quenlith.exe\""),
            "C:\\Program Files\\Quenlith\\quenlith.exe");
  EXPECT_EQ(CommandExecutable("\"C:\\Q 2\\quenlith.exe\" -instance b"), "C:\\Q 2\\quenlith.exe");
  EXPECT_EQ(CommandExecutable("C:\\Q\\quenlith.exe -x"), "C:\\Q\\quenlith.exe");
  EXPECT_EQ(CommandExecutable(""), "");
}

TEST(Instances, AnInstallationReplacesOnlyItsOwnExecutable) {
  EXPECT_EQ(RefusalToReplace("Tolvane.service", "/opt/a/quenlith", "/opt/a/quenlith", false), "");
  const std::string refusal =
      RefusalToReplace("Tolvane.service", "/opt/a/quenlith", "/opt/b/quenlith", false);
  EXPECT_EQ(
      refusal,
      "Tolvane.service is installed for /opt/a/quenlith; uninstall it with that executable, or install this "
      "one under a name of its own (-install NAME)");
  EXPECT_NE(RefusalToReplace("Tolvane.service", "/opt/A/quenlith", "/opt/a/quenlith", false), "");
  // Windows paths name the same file in any letter case
  EXPECT_EQ(RefusalToReplace("Tolvane", "C:\\Q\\QUENLITH.EXE", "c:\\q\\quenlith.exe", true), "");
  EXPECT_NE(RefusalToReplace("Tolvane", "C:\\Q1\\quenlith.exe", "C:\\Q2\\quenlith.exe", true), "");
  // a unit without a command of its own is someone else's
  EXPECT_NE(RefusalToReplace("Tolvane.service", "", "/opt/a/quenlith", false).find("another program"),
            std::string::npos);
}

TEST(Instances, AUnitIsUninstalledOnlyByItsOwnExecutable) {
  EXPECT_EQ(RefusalToUninstall("Tolvane.service", "/opt/a/quenlith", "/opt/a/quenlith", false), "");
  EXPECT_EQ(RefusalToUninstall("Tolvane-b.service", "/opt/a/quenlith", "/opt/b/quenlith", false),
            "Tolvane-b.service is installed for /opt/a/quenlith; uninstall it with that executable");
  EXPECT_EQ(RefusalToUninstall("Tolvane", "C:\\Q\\QUENLITH.EXE", "c:\\q\\quenlith.exe", true), "");
  EXPECT_NE(RefusalToUninstall("Tolvane.service", "", "/opt/a/quenlith", false).find("another program"),
            std::string::npos);
}

}  // namespace
