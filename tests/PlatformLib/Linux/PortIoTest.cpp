// Port I/O and the SMI trigger: the register frame into and out of the port
// write, the method choice, and the refusal before a method is chosen.
#include "PortIo.h"

#include "LinuxTestMachine.h"
#include "SimFirmware.h"
#include "SmiBuffer.h"

namespace KIV_TEST_FILE {

// What the last port write saw and how the stand-in firmware answers.
VARAZIDU_CPU_CONTEXT mSeen;
u32 mSeenWidth;
int mPortWrites;

void AnsweringPortOut(u16, u32 width, VARAZIDU_CPU_CONTEXT* frame) {
  mSeen = *frame;
  mSeenWidth = width;
  mPortWrites++;
  frame->Eax = 0xA0A0A0A0;
  frame->Ebx = 0xB0B0B0B0;
  frame->Ecx = 0xC0C0C0C0;
  frame->Esi = 0x50505050;
  frame->Edi = 0xD0D0D0D0;
}

class PortIoTest : public LinuxMachineTest {
 protected:
  void SetUp() override {
    LinuxMachineTest::SetUp();
    mSeen = {};
    mSeenWidth = 0;
    mPortWrites = 0;
  }
};

TEST_F(PortIoTest, WriteWithRegistersLoadsTheFrameAndTakesTheAnswersBackButNotEbp) {
  Host.PortOut = AnsweringPortOut;
  ASSERT_TRUE(SelectPortIoMethod());
  const struct {
    const char* Name;
    void (*Write)(VARAZIDU_CPU_CONTEXT* frame);
    u32 Width;
    u32 EaxSeen;  // the frame's Eax 0x11223344 with the value in its low bytes
  } cases[] = {
      {"byte", [](VARAZIDU_CPU_CONTEXT* f) { IoWrite8WithRegisters(0x1B2, 0x99, f); }, 1, 0x11223399},
      {"word", [](VARAZIDU_CPU_CONTEXT* f) { IoWrite16WithRegisters(0x1B2, 0x9988, f); }, 2, 0x11229988},
      {"dword", [](VARAZIDU_CPU_CONTEXT* f) { IoWrite32WithRegisters(0x1B2, 0x99887766, f); }, 4, 0x99887766},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    VARAZIDU_CPU_CONTEXT frame = {1, 2, 0xEB0, 4, 0xFFFF, 6, 0x11223344};
    c.Write(&frame);
    EXPECT_EQ(mSeenWidth, c.Width);
    EXPECT_EQ(mSeen.Eax, c.EaxSeen);
    EXPECT_EQ(mSeen.Edx, 0x1B2u);
    EXPECT_EQ(mSeen.Edi, 1u);
    EXPECT_EQ(mSeen.Esi, 2u);
    EXPECT_EQ(mSeen.Ebx, 4u);
    EXPECT_EQ(mSeen.Ecx, 6u);
    EXPECT_EQ(frame.Eax, 0xA0A0A0A0u);
    EXPECT_EQ(frame.Ebx, 0xB0B0B0B0u);
    EXPECT_EQ(frame.Ecx, 0xC0C0C0C0u);
    EXPECT_EQ(frame.Esi, 0x50505050u);
    EXPECT_EQ(frame.Edi, 0xD0D0D0D0u);
    EXPECT_EQ(frame.Edx, 0x1B2u);
    EXPECT_EQ(frame.Ebp, 0xEB0u);
  }
}

// The simulated firmware stands behind the same instruction: one SMI, the
// frame traced as it arrived.
TEST_F(PortIoTest, SmiWrite8CarriesTheLow32BitsOfTheBufferAddress) {
  ASSERT_TRUE(SelectPortIoMethod());
  SmiBufferPhysical = 0x123456000ull;
  SmiWrite8(0xB2, 0x55);
  EXPECT_EQ(TraceOf("smi "),
            (std::vector<std::string>{
                "smi port=0xb2 value=0x55 edi=0x0 esi=0x0 ebp=0x0 ebx=0x23456000 edx=0xb2 ecx=0x0 eax=0x55",
                "smi value=0x55: no handler, unanswered",
            }));
}

TEST_F(PortIoTest, SmiAnswerComesBackInTheFrame) {
  ASSERT_TRUE(SelectPortIoMethod());
  VARAZIDU_CPU_CONTEXT frame = {};
  frame.Ebp = 0x77;
  IoWrite8WithRegisters(0xB2, 0x7F, &frame);
  EXPECT_EQ(frame.Ebx, 0x7A000000u);
  EXPECT_EQ(frame.Edx, 0xB2u);
  EXPECT_EQ(frame.Ebp, 0x77u);
  EXPECT_EQ(SmiWrite8EbxEcx(0xB2, 0x7F, 5, 6), 0x7Fu);
}

TEST_F(PortIoTest, PlainPortsAreTracedAndReadAsAllOnes) {
  ASSERT_TRUE(SelectPortIoMethod());
  IoWrite32(0xCF8, 0x8000B000);
  IoWrite16(0x80, 0x1234);
  EXPECT_EQ(IoRead32(0xCFC), 0xFFFFFFFFu);
  EXPECT_EQ(IoRead16(0x70), 0xFFFFu);
  EXPECT_EQ(IoRead8(0x61), 0xFFu);
  EXPECT_EQ(TraceOf("out "), (std::vector<std::string>{"out port=0xcf8 width=4 value=0x8000b000",
                                                       "out port=0x80 width=2 value=0x1234"}));
  EXPECT_EQ(TraceOf("in "),
            (std::vector<std::string>{"in port=0xcfc width=4", "in port=0x70 width=2", "in port=0x61 width=1"}));
}

// Without the driver and without the privilege no method is chosen: nothing
// reaches a port, and nothing breaks.
TEST_F(PortIoTest, WithoutAMethodNothingReachesAPort) {
  Host.SetIoPrivilegeLevel = [](int) { return -1; };
  Host.PortOut = AnsweringPortOut;
  Host.PortIn = [](u16, u32) -> u32 {
    ADD_FAILURE() << "a port was read";
    return 0;
  };
  EXPECT_FALSE(SelectPortIoMethod());
  EXPECT_FALSE(IsPortIoSelected());
  VARAZIDU_CPU_CONTEXT frame = {1, 2, 3, 4, 5, 6, 7};
  IoWrite8WithRegisters(0xB2, 0x7F, &frame);
  SmiWrite8(0xB2, 0x20);
  IoWrite32(0xCF8, 1);
  EXPECT_EQ(IoRead8(0x71), 0xFFFFFFFFu);
  EXPECT_EQ(mPortWrites, 0);
  EXPECT_EQ(frame.Ebx, 4u);
  EXPECT_EQ(frame.Eax, 7u);
}

}  // namespace
