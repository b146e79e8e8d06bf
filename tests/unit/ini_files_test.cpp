// Loading "ostrel.ini": real files in a temporary directory standing in for the
// executable's directory, read through LoadIni().

#include "tables/ini_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/exe_location.h"
#include "tables/arrays_vars.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// A fresh directory that stands in for the executable's directory, with tables reset.
class IniFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The random part keeps test processes that run side by side apart, and the counter keeps the
    // tests of one process apart.
    dir_ = fs::temp_directory_path() /
           ("ini_files_test_" + std::to_string(std::random_device{}()) + "_" + std::to_string(++counter));
    fs::create_directories(dir_);
    // LoadIni() looks for its file in the executable's directory, so this must come before the
    // first load of a test.
    SetExecutableLocation(dir_.string(), "quenlith");
    // The tables are globals that outlive a test. Without this reset, a value loaded by an earlier
    // test could pass for one loaded here, and ExpectEmptyTables() would fail.
    ResetTables();
  }
  void TearDown() override {
    SetExecutableLocation("", "");
    std::error_code ignored;
    // UnreadableFileRaises takes all rights from the file, so the owner gets them back before the
    // removal. The error code keeps a missing file, as in NoFileReturnsFalseAndStoresNothing, from
    // throwing here.
    fs::permissions(IniPath(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
    ResetTables();
  }

  fs::path IniPath() const { return dir_ / "ostrel.ini"; }

  // Writes `bytes` as the configuration file, byte for byte.
  void WriteIni(const std::string& bytes) const {
    // Binary mode matters where text mode rewrites line ends: the cases about CR, LF and NUL need
    // exactly these bytes on disk. The stream closes when the function returns, so LoadIni() then
    // finds the whole content.
    std::ofstream out(IniPath(), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  fs::path dir_;
};

// Compares the four fields that the file can configure; TransId is left to the test that cares
// about it. Loops call this for hundreds of entries, so the trace puts the index into a failure
// message.
void ExpectEntry(int index, const std::string& ip, int32_t addrCom, int32_t addrTcp, int32_t port) {
  SCOPED_TRACE("entry " + std::to_string(index));
  EXPECT_EQ(Devs[index].IP, ip);
  EXPECT_EQ(Devs[index].AddrCom, addrCom);
  EXPECT_EQ(Devs[index].AddrTcp, addrTcp);
  EXPECT_EQ(Devs[index].Port, port);
}

void ExpectDefaultEntry(int index) {
  ExpectEntry(index, "192.168.42." + std::to_string(index), 0, 0, 502);
}

void ExpectLinkSettings(int32_t requestTimeout, int32_t retryInterval, int32_t linkTimeout) {
  EXPECT_EQ(RequestTimeout, requestTimeout);
  EXPECT_EQ(RetryInterval, retryInterval);
  EXPECT_EQ(LinkTimeout, linkTimeout);
}

// The state that ResetTables() leaves, used to show that a failed load stored nothing. Baud rate
// and ports are 0 here, while a load would put 9600 and 502, so even a load that had stored just
// its defaults would be noticed. The link settings are the exception: they hold their defaults
// from the start.
void ExpectEmptyTables() {
  EXPECT_EQ(ComPortName, "");
  EXPECT_EQ(ParityLetter, "");
  EXPECT_EQ(BaudRateValue, 0);
  EXPECT_EQ(LowLatency, 0);
  ExpectLinkSettings(kDefaultRequestTimeout, kDefaultRetryInterval, kDefaultLinkTimeout);
  for (int i = 0; i < kTableSize; ++i) ExpectEntry(i, "", 0, 0, 0);
}

// A missing file is an ordinary outcome reported by the return value, unlike a file that exists
// but cannot be read, which throws.
TEST_F(IniFixture, NoFileReturnsFalseAndStoresNothing) {
  EXPECT_FALSE(LoadIni());
  ExpectEmptyTables();
}

TEST_F(IniFixture, EmptyFileGivesEveryDefault) {
  WriteIni("");
  ASSERT_TRUE(LoadIni());
  EXPECT_EQ(ComPortName, "COM7");
  EXPECT_EQ(ParityLetter, "N");
  EXPECT_EQ(BaudRateValue, 9600);
  EXPECT_EQ(LowLatency, 0);
  ExpectLinkSettings(900, 180, 5000);
  // Entry 0 has defaults of its own: a fixed address and AddrTcp 1, where the device entries have
  // 0.
  ExpectEntry(0, "192.168.42.153", 0, 1, 502);
  for (int n = 1; n <= kLastDevice; ++n) ExpectDefaultEntry(n);
}

TEST_F(IniFixture, FullFileFillsEveryField) {
  std::string text = "[other]\nCOM-Port=COM2\nParity=E\nBaudRate=19200\nIP-addres_default=10.1.1.1\n"
                     "IP_Port_default=1502\nModbus_addres_TCP_default=7\nLow_Latency=1\nRequest_Timeout=1500\n"
                     "Retry_Interval=20\nLink_Timeout=2500\n";
  for (int n = 1; n <= kLastDevice; ++n) {
    const std::string s = std::to_string(n);
    text += "[Dev" + s + "]\nAddr_Modbus_COM_Port=" + s + "\nModbus_addres_TCP_DEV=" +
            std::to_string(n + 1) + "\nIP-addres=10.0." + s + ".1\nTCP-Port=" + std::to_string(2000 + n) + "\n";
  }
  WriteIni(text);
  ASSERT_TRUE(LoadIni());
  EXPECT_EQ(ComPortName, "COM2");
  EXPECT_EQ(ParityLetter, "E");
  EXPECT_EQ(BaudRateValue, 19200);
  EXPECT_EQ(LowLatency, 1);
  ExpectLinkSettings(1500, 20, 2500);
  ExpectEntry(0, "10.1.1.1", 0, 7, 1502);
  for (int n = 1; n <= kLastDevice; ++n)
    ExpectEntry(n, "10.0." + std::to_string(n) + ".1", n, n + 1, 2000 + n);
}

// The file beside the executable is read, never one in the working directory.
TEST_F(IniFixture, ReadsBesideTheExecutableNotTheWorkingDirectory) {
  const fs::path elsewhere = dir_ / "cwd";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "ostrel.ini") << "[other]\nCOM-Port=CWD\n";
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the checks, and
  // both load results are kept in variables until then.
  fs::current_path(elsewhere);

  // At this point the working directory holds the one ostrel.ini there is, so a result of true
  // would mean that the wrong place was searched.
  const bool withoutFile = LoadIni();
  WriteIni("[other]\nCOM-Port=EXE\n");
  const bool withFile = LoadIni();
  fs::current_path(previous);

  EXPECT_FALSE(withoutFile);
  EXPECT_TRUE(withFile);
  EXPECT_EQ(ComPortName, "EXE");
}

// One small file and what it must leave in the tables.
struct IniCase {
  // Becomes part of the test's name through the generator below, so it must be unique and made of
  // letters and digits.
  const char* name;
  // A std::string and not a character pointer, because one case contains NUL bytes that would end
  // a C string early.
  std::string text;
  // Runs after a successful LoadIni() and reads the global tables.
  std::function<void()> check;
};

class IniRules : public IniFixture, public ::testing::WithParamInterface<IniCase> {};

TEST_P(IniRules, Loads) {
  WriteIni(GetParam().text);
  ASSERT_TRUE(LoadIni());
  GetParam().check();
}

// Longer than the 2047 characters a value may have. It must stay above kRuleCases, which uses it
// while being initialized; within one source file such objects are initialized in order of
// definition.
const std::string kLong3000(3000, 'a');

const IniCase kRuleCases[] = {
    {"NamesMatchInAnyCase",
     "[OTHER]\ncom-port=COM3\nPARITY=E\nbaudRATE=4800\nlow_LATENCY=$1\n[dev5]\nip-ADDRES=h5\n[DEV6]\ntcp-port=6\n",
     [] {
       EXPECT_EQ(LowLatency, 1);
       EXPECT_EQ(ComPortName, "COM3");
       EXPECT_EQ(ParityLetter, "E");
       EXPECT_EQ(BaudRateValue, 4800);
       ExpectEntry(5, "h5", 0, 0, 502);
       ExpectEntry(6, "192.168.42.6", 0, 0, 6);
     }},
    {"EmptyValuesGiveEmptyTextAndIntegerDefaults",
     "[other]\nCOM-Port=\nParity=\nBaudRate=\nIP-addres_default=\nIP_Port_default=\n"
     "Modbus_addres_TCP_default=\nLow_Latency=\nRequest_Timeout=\nRetry_Interval=\nLink_Timeout=\n"
     "[Dev3]\nIP-addres=\nAddr_Modbus_COM_Port=\nTCP-Port=\n",
     [] {
       // An empty value counts as given for text, so the port name is empty and not COM7. For an
       // integer it is no number, so the default applies, as with 9600 here.
       EXPECT_EQ(LowLatency, 0);
       ExpectLinkSettings(900, 180, 5000);
       EXPECT_EQ(ComPortName, "");
       EXPECT_EQ(ParityLetter, "");
       EXPECT_EQ(BaudRateValue, 9600);
       ExpectEntry(0, "", 0, 1, 502);
       ExpectEntry(3, "", 0, 0, 502);
     }},
    {"SectionNamesAreExactNumbers",
     "[DEV5]\nAddr_Modbus_COM_Port=5\n[Dev05]\nAddr_Modbus_COM_Port=50\n[Dev006]\nTCP-Port=6\n"
     "[Dev248]\nAddr_Modbus_COM_Port=248\n[Dev0]\nIP-addres=zero\nAddr_Modbus_COM_Port=9\n"
     "[Dev 7]\nTCP-Port=7\n[Dev+8]\nTCP-Port=8\n[Dev247]\nAddr_Modbus_COM_Port=247\n",
     [] {
       // The number must be written without leading zeros, blanks or a sign: [Dev006] leaves entry
       // 6 at its defaults. [Dev0] does not reach entry 0, which is configured from [other].
       ExpectEntry(5, "192.168.42.5", 5, 0, 502);
       ExpectDefaultEntry(6);
       ExpectDefaultEntry(7);
       ExpectDefaultEntry(8);
       ExpectEntry(247, "192.168.42.247", 247, 0, 502);
       ExpectEntry(0, "192.168.42.153", 0, 1, 502);
       // Past the last device, not even the defaults are filled in: the port is still 0, not 502.
       ExpectEntry(248, "", 0, 0, 0);
     }},
    {"EntryZeroAddrComIsAlwaysZero",
     "[other]\nAddr_Modbus_COM_Port=5\nAddrCom=6\nModbus_addres_COM_default=7\n"
     "Modbus_addres_TCP_default=0\n[Dev0]\nAddr_Modbus_COM_Port=9\n",
     [] { ExpectEntry(0, "192.168.42.153", 0, 0, 502); }},
    {"UnknownSectionsAndKeysAreIgnored",
     "[network]\nCOM-Port=COM9\nIP-addres=x\n[other]\nCOMPort=COM8\nCOM-Port2=COM8\nIP-addres=y\n",
     [] {
       // A key has to match as a whole and in its own section: COMPort and COM-Port2 are other
       // names, and IP-addres means nothing under [other], where the key is IP-addres_default.
       EXPECT_EQ(ComPortName, "COM7");
       ExpectEntry(0, "192.168.42.153", 0, 1, 502);
       ExpectDefaultEntry(1);
     }},
    {"ValueIsCutAt2047Characters",
     "[other]\nCOM-Port=" + kLong3000 + "\nParity=\"" + kLong3000 + "\"\n[Dev1]\nIP-addres=" +
         std::string(2047, 'b') + "\n",
     [] {
       EXPECT_EQ(ComPortName, std::string(2047, 'a'));
       // The quotes do not count towards the limit. Cutting the 3002 quoted characters first would
       // leave an opening quote, 2046 letters and no closing quote to match.
       EXPECT_EQ(ParityLetter, std::string(2047, 'a'));
       EXPECT_EQ(Devs[1].IP, std::string(2047, 'b'));
     }},
    {"CommentLines",
     "; heading\n[other]\n;COM-Port=COM9\n  ; Parity=E\n#BaudRate=4800\n# Parity=O\n"
     "[Dev2]\n;[Dev3]\nTCP-Port=2\n[Dev4] ; the fourth\nTCP-Port=4\n",
     [] {
       EXPECT_EQ(ComPortName, "COM7");
       EXPECT_EQ(ParityLetter, "N");
       EXPECT_EQ(BaudRateValue, 9600);
       // The commented-out [Dev3] does not end the section [Dev2], so the port 2 still belongs to
       // entry 2. Text after the closing bracket of [Dev4] does no harm.
       ExpectEntry(2, "192.168.42.2", 0, 0, 2);
       ExpectDefaultEntry(3);
       ExpectEntry(4, "192.168.42.4", 0, 0, 4);
     }},
    {"NoCommentAfterAValue",
     "[other]\nCOM-Port=COM3 ; the RS-485 adapter\nBaudRate=4800 ; slow\n",
     [] {
       // A value runs to the end of its line, semicolon included. That makes "4800 ; slow" no
       // integer, so the baud rate falls back to 9600.
       EXPECT_EQ(ComPortName, "COM3 ; the RS-485 adapter");
       EXPECT_EQ(BaudRateValue, 9600);
     }},
    {"ByteOrderMarkAtTheStartIsSkipped",
     "\xEF\xBB\xBF[other]\nCOM-Port=COM3\n\xEF\xBB\xBF[Dev1]\nTCP-Port=1\n",
     [] {
       EXPECT_EQ(ComPortName, "COM3");
       // The second mark is not at the start of the file, so it stays part of its line, which then
       // opens no section.
       ExpectDefaultEntry(1);
     }},
    {"FirstOccurrenceWinsAcrossRepeatedSections",
     "[other]\nCOM-Port=COM1\ncom-port=COM2\n[Dev2]\nTCP-Port=1\n"
     "[OTHER]\nCOM-Port=COM3\nParity=E\n[dev2]\nTCP-Port=2\nIP-addres=h2\n",
     [] {
       // The first occurrence is decided key by key, not section by section: the repeated [OTHER]
       // cannot change the port name but still supplies the parity, and the second [dev2] adds the
       // address while the port stays 1.
       EXPECT_EQ(ComPortName, "COM1");
       EXPECT_EQ(ParityLetter, "E");
       ExpectEntry(2, "h2", 0, 0, 1);
     }},
    {"MatchingQuotesAreRemoved",
     "[other]\nParity=\"E\"\nCOM-Port='COM3'\nBaudRate=\"4800\"\nIP-addres_default=\" 10.0.0.1 \"\n"
     "[Dev1]\nIP-addres=\"h1'\n[Dev2]\nIP-addres=\"\n[Dev3]\nIP-addres=\"\"\n[Dev4]\nIP-addres=\"a\"b\"\n"
     "[Dev5]\nIP-addres=h\"5\"\n[Dev6]\nTCP-Port=' 6'\n",
     [] {
       EXPECT_EQ(ParityLetter, "E");
       EXPECT_EQ(ComPortName, "COM3");
       EXPECT_EQ(BaudRateValue, 4800);
       // Quotes are the way to keep blanks at the ends of a value, which are otherwise dropped.
       EXPECT_EQ(Devs[0].IP, " 10.0.0.1 ");
       // Quotes go only as one matching pair around the whole value. A mixed pair, a lone quote
       // and quotes further inside all stay.
       EXPECT_EQ(Devs[1].IP, "\"h1'");
       EXPECT_EQ(Devs[2].IP, "\"");
       EXPECT_EQ(Devs[3].IP, "");
       EXPECT_EQ(Devs[4].IP, "a\"b");
       EXPECT_EQ(Devs[5].IP, "h\"5\"");
       // Removing the quotes leaves " 6", and the integer conversion accepts leading spaces.
       EXPECT_EQ(Devs[6].Port, 6);
     }},
    {"BlanksAroundNamesAndValuesAreDropped",
     " \t[ other ]\t\n  COM-Port \t=\t COM3 \t\nParity = E F \n[\tDev1\t]\n\tTCP-Port\t=\t1\t\n",
     [] {
       EXPECT_EQ(ComPortName, "COM3");
       EXPECT_EQ(ParityLetter, "E F");
       ExpectEntry(1, "192.168.42.1", 0, 0, 1);
     }},
    {"EveryLineEndWorks",
     "[other]\r\nCOM-Port=COM3\r\nParity=E\rBaudRate=4800\r\r[Dev1]\n\rTCP-Port=1\n\n[Dev2]\rTCP-Port=2",
     [] {
       // CR LF, a lone CR and a lone LF each end a line; LF CR merely yields an extra empty line.
       // The last line needs no end at all.
       EXPECT_EQ(ComPortName, "COM3");
       EXPECT_EQ(ParityLetter, "E");
       EXPECT_EQ(BaudRateValue, 4800);
       ExpectEntry(1, "192.168.42.1", 0, 0, 1);
       ExpectEntry(2, "192.168.42.2", 0, 0, 2);
     }},
    {"LinesWithoutEqualsOrSectionAreIgnored",
     "COM-Port=COM9\nParity\n[other]\nParity\nBaudRate 4800\n=COM5\nIP-addres_default=a=b\n"
     "[Dev1\nTCP-Port=1\n",
     [] {
       EXPECT_EQ(ComPortName, "COM7");
       EXPECT_EQ(ParityLetter, "N");
       EXPECT_EQ(BaudRateValue, 9600);
       // The first equals sign splits the line, so later ones belong to the value.
       EXPECT_EQ(Devs[0].IP, "a=b");
       // Without its closing bracket the line opens no section, so the port that follows is still
       // read under [other], where that key has no meaning.
       ExpectDefaultEntry(1);
     }},
    {"NulEndsTheLine",
     "[other]\nCOM-Port=CO\0M3\nParity=E\0\nBaudRate=4800\n[Dev1\0]\nTCP-Port=1\n"s,
     [] {
       // NUL drops the rest of its line but not the rest of the file, as the baud rate below
       // shows. In "[Dev1" the closing bracket is lost with it, so no section opens.
       EXPECT_EQ(ComPortName, "CO");
       EXPECT_EQ(ParityLetter, "E");
       EXPECT_EQ(BaudRateValue, 4800);
       ExpectDefaultEntry(1);
     }},
    {"LinkSettingsTakeEveryIntegerFormAndRetryIsAtLeastOneSecond",
     "[other]\nrequest_TIMEOUT=-1\nRetry_Interval=0\nLink_Timeout=$0\n",
     [] { ExpectLinkSettings(-1, 1, 0); }},
    {"LinkSettingsOddValues",
     "[other]\nRequest_Timeout=3 s\nRetry_Interval=-30\nLink_Timeout=0x7FFFFFFF\n",
     [] { ExpectLinkSettings(900, 1, INT32_MAX); }},
    {"LinkSettingsHexadecimalAndQuoted",
     "[other]\nRequest_Timeout=\"500\"\nRetry_Interval=$3C\nLink_Timeout=-2000\n",
     [] { ExpectLinkSettings(500, 60, -2000); }},
    {"IntegerForms",
     "[Dev1]\nAddr_Modbus_COM_Port=$FF\nModbus_addres_TCP_DEV=x11\nTCP-Port=abc\n"
     "[Dev2]\nAddr_Modbus_COM_Port=-1\nModbus_addres_TCP_DEV=0X1f\nTCP-Port=0x1F6\n"
     "[Dev3]\nAddr_Modbus_COM_Port=300\nModbus_addres_TCP_DEV=1.0\nTCP-Port=+502\n",
     [] {
       // $FF is 255 and x11 is 17, both hexadecimal; abc is no number and gives the default port.
       ExpectEntry(1, "192.168.42.1", 255, 17, 502);
       ExpectEntry(2, "192.168.42.2", -1, 31, 502);
       // Integers are stored without a range check, so 300 and the -1 above arrive unchanged. 1.0
       // is not an integer and gives the default 0.
       ExpectEntry(3, "192.168.42.3", 300, 0, 502);
     }},
};

INSTANTIATE_TEST_SUITE_P(Rules, IniRules, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<IniCase>& info) { return info.param.name; });

// One BaudRate value as written in the file, and the rate the load must store.
struct BaudCase {
  const char* value;
  int32_t expected;
};

class BaudRateValues : public IniFixture, public ::testing::WithParamInterface<BaudCase> {};

TEST_P(BaudRateValues, Converts) {
  WriteIni(std::string("[other]\nBaudRate=") + GetParam().value + "\n");
  ASSERT_TRUE(LoadIni());
  EXPECT_EQ(BaudRateValue, GetParam().expected) << "BaudRate=" << GetParam().value;
}

// $2580 is 2*4096 + 5*256 + 8*16 = 9600. Text that is no integer, or that does not fit 32 bits,
// gives the default 9600, while 0 and -300 are integers and are stored as they are. The blanks
// after 115200 are dropped by the loader; StrToIntDef() itself refuses trailing blanks.
INSTANTIATE_TEST_SUITE_P(Odd, BaudRateValues,
                         ::testing::Values(BaudCase{"19200", 19200}, BaudCase{"0x2580", 9600},
                                           BaudCase{"$2580", 9600}, BaudCase{"fast", 9600},
                                           BaudCase{"", 9600}, BaudCase{"9600baud", 9600},
                                           BaudCase{"96 00", 9600}, BaudCase{"  115200  ", 115200},
                                           BaudCase{"'38400'", 38400}, BaudCase{"0", 0},
                                           BaudCase{"-300", -300}, BaudCase{"1e5", 9600},
                                           BaudCase{"57600.0", 9600}, BaudCase{"99999999999", 9600}));

// Something is there under the file's name but cannot be read as a file, so the load throws
// instead of reporting a missing file, and leaves the tables alone.
TEST_F(IniFixture, DirectoryInPlaceOfTheFileRaises) {
  fs::create_directory(IniPath());
  EXPECT_THROW(LoadIni(), std::runtime_error);
  ExpectEmptyTables();
}

TEST_F(IniFixture, UnreadableFileRaises) {
  WriteIni("[other]\nCOM-Port=COM3\n");
  fs::permissions(IniPath(), fs::perms::none);
  // Some accounts, such as root, read files whatever their permissions; the load would then
  // succeed, and the test could show nothing.
  if (std::ifstream(IniPath()).good()) GTEST_SKIP() << "running with rights that read any file";
  EXPECT_THROW(LoadIni(), std::runtime_error);
  ExpectEmptyTables();
}

// Entries past the device range, the transaction identifiers and the link slots
// belong to others: loading leaves them exactly as they were.
TEST_F(IniFixture, LoadingTouchesOnlyTheDeviceRangeAndItsConfiguredFields) {
  // Each entry gets values of its own, so a write to any of them by the load would show, even one
  // that copied a neighbour.
  for (int i = kLastDevice + 1; i < kTableSize; ++i) {
    Devs[i].IP = "keep" + std::to_string(i);
    Devs[i].AddrCom = i;
    Devs[i].AddrTcp = i + 1;
    Devs[i].Port = i + 2;
  }
  Devs[3].TransId = 42;
  Socket_DEV[3].Reply = "reply";
  std::string text = "[Dev3]\nIP-addres=h3\n";
  // These sections carry valid settings for numbers just past the device range, so that a loader
  // without the limit would overwrite the marked entries.
  for (int i = kLastDevice + 1; i <= 300; ++i)
    text += "[Dev" + std::to_string(i) + "]\nIP-addres=x\nAddr_Modbus_COM_Port=1\nModbus_addres_TCP_DEV=1\nTCP-Port=1\n";
  WriteIni(text);
  ASSERT_TRUE(LoadIni());

  for (int i = kLastDevice + 1; i < kTableSize; ++i) ExpectEntry(i, "keep" + std::to_string(i), i, i + 1, i + 2);
  EXPECT_EQ(Devs[3].IP, "h3");
  EXPECT_EQ(Devs[3].TransId.load(), 42);
  EXPECT_EQ(Socket_DEV[3].Reply, "reply");
}

// Whatever entry 0 held before, loading leaves its AddrCom at 0.
TEST_F(IniFixture, EntryZeroAddrComIsSetToZero) {
  // Starts from a value other than 0, so the load has to write the 0 itself and not merely leave
  // the field alone. The 5 and the 9 in the file must not get there either.
  Devs[0].AddrCom = 99;
  WriteIni("[other]\nAddr_Modbus_COM_Port=5\n[Dev0]\nAddr_Modbus_COM_Port=9\n");
  ASSERT_TRUE(LoadIni());
  EXPECT_EQ(Devs[0].AddrCom, 0);
}

TEST_F(IniFixture, TenMegabytesOfRandomBytesLoad) {
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(20240917);
  std::string bytes(10 * 1024 * 1024, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
  WriteIni(bytes);
  ASSERT_TRUE(LoadIni());
  // Random content allows just those checks that hold for any file: AddrCom of entry 0, the length
  // limit, and an untouched entry past the device range.
  EXPECT_EQ(Devs[0].AddrCom, 0);
  EXPECT_LE(ComPortName.size(), 2047u);
  ExpectEntry(kLastDevice + 1, "", 0, 0, 0);
}

// Thousands of repeated sections and distinct keys: still the first occurrence of each key wins.
TEST_F(IniFixture, FirstKeyWinsOverManyRepeatedSections) {
  std::string text;
  // Section numbers repeat after 300 rounds: [Dev1] appears at i = 1, 301, 601 and so on with a
  // new port each time, and the first, 1, must win. The k keys are all different, so the loader
  // also has to cope with 20000 unknown names.
  for (int i = 0; i < 20000; ++i)
    text += "[Dev" + std::to_string(i % 300) + "]\nk" + std::to_string(i) + "=v\nTCP-Port=" + std::to_string(i) + "\n";
  WriteIni(text);
  ASSERT_TRUE(LoadIni());
  ExpectEntry(1, "192.168.42.1", 0, 0, 1);
  ExpectEntry(247, "192.168.42.247", 0, 0, 247);
}

struct IntCase {
  const char* text;
  // No text in the table stands for -7, so that result always means the text was refused.
  int32_t expected;  // with a default of -7
};

class StrToIntDefCases : public ::testing::TestWithParam<IntCase> {};

TEST_P(StrToIntDefCases, Converts) {
  EXPECT_EQ(StrToIntDef(GetParam().text, -7), GetParam().expected) << '"' << GetParam().text << '"';
}

// Hexadecimal digits are taken as a 32-bit pattern: $FFFFFFFF is -1, and a minus sign in front
// turns it into 1. $100000000 needs 33 bits and is refused, though leading zeros do not count.
// Decimal numbers must lie in the signed range, so 2147483648 is refused but -2147483648 is not.
// Leading spaces are accepted; a tab, a trailing blank or a sign after the prefix is not.
INSTANTIATE_TEST_SUITE_P(
    Table, StrToIntDefCases,
    ::testing::Values(
        IntCase{"9600", 9600}, IntCase{" 9600", 9600}, IntCase{"   9600", 9600}, IntCase{"+9600", 9600},
        IntCase{"-5", -5}, IntCase{"0", 0}, IntCase{"-0", 0}, IntCase{"007", 7},
        IntCase{"0x2580", 9600}, IntCase{"$2580", 9600}, IntCase{"x2580", 9600}, IntCase{"X2580", 9600},
        IntCase{"0X2580", 9600}, IntCase{"$abCD", 0xABCD}, IntCase{"+$10", 16}, IntCase{" 0x10", 16},
        IntCase{"-$10", -16}, IntCase{"-$FFFFFFFF", 1}, IntCase{"-$80000000", INT32_MIN},
        IntCase{"$FFFFFFFF", -1}, IntCase{"$80000000", INT32_MIN}, IntCase{"$7FFFFFFF", INT32_MAX},
        IntCase{"$100000000", -7}, IntCase{"$000000001", 1}, IntCase{"0x0000000000FFFFFFFF", -1},
        IntCase{"$0", 0}, IntCase{"2147483647", INT32_MAX}, IntCase{"2147483648", -7},
        IntCase{"+2147483648", -7}, IntCase{"-2147483648", INT32_MIN}, IntCase{"-2147483649", -7},
        IntCase{"00000000000000002147483647", INT32_MAX}, IntCase{"99999999999999999999999", -7},
        IntCase{"", -7}, IntCase{" ", -7}, IntCase{"96 00", -7}, IntCase{"9600 ", -7},
        IntCase{"\t9600", -7}, IntCase{"12ab", -7}, IntCase{"0x", -7}, IntCase{"$", -7}, IntCase{"x", -7},
        IntCase{"+", -7}, IntCase{"-", -7}, IntCase{"+-5", -7}, IntCase{"- 5", -7}, IntCase{"1e3", -7},
        IntCase{"0b1", -7}, IntCase{"00x10", -7}, IntCase{"$-10", -7}, IntCase{"0x+1", -7},
        IntCase{"$G", -7}, IntCase{"0x 1", -7}, IntCase{"1.5", -7}, IntCase{"\xD9\xA3", -7},
        IntCase{"\xEF\xBC\x95", -7}, IntCase{"5\n", -7}, IntCase{"'5'", -7}));

}  // namespace
