// The ground the fault-injection tests share, on top of the rig fixture of
// tests/support: the card "qfc" and a wave folder whose long speech file
// (ID 3) plays for about a second.
#ifndef TESTS_FAULTS_FAULTFIXTURE_H
#define TESTS_FAULTS_FAULTFIXTURE_H

#include "tests/support/TestRig.h"

namespace faults {

using namespace qtest;

const size_t kLongSpeechSamples = 2048 * 11 + 700;

class FaultTest : public RigTest {
protected:
    // The built-in sounds, speech a1..a3 (ID 1), long.wav (ID 3) and
    // state.wav (a scenario state), and their configuration.
    void writeWaveDir() { writeSpeechFolder(kLongSpeechSamples, false); }
    // The virtual card "qfc" with the fault options of `setup`.
    void writeCard(quillo_vcard_setup setup = quillo_vcard_setup())
    {
        ASSERT_EQ(0, SoundRig::writeCard("qfc", setup)) << why;
    }
};

}  // namespace faults

#endif
