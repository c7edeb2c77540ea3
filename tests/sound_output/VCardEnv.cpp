#include "VCardEnv.h"

namespace sndtest {

std::string VCardEnv::sDir;
VCard VCardEnv::sCard;
VCard VCardEnv::sCard31;
VCard VCardEnv::sCardSwitch;

// Registered before main runs, so the card exists before any ALSA call.
static ::testing::Environment* const sEnv = ::testing::AddGlobalTestEnvironment(new VCardEnv);

}  // namespace sndtest
