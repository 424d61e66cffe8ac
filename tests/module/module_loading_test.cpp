// The module as the host loads it: its exports, the output type it registers and the type's
// display name.

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include <obs.h>

#include "module_host.h"
#include "registration_spy.h"

namespace {

using namespace qxmoduletest;

TEST(ModuleLoading, ReportsTheApiVersionItWasBuiltFor)
{
	const auto version = moduleExport<uint32_t (*)()>("obs_module_ver");
	ASSERT_NE(version, nullptr);
	// The version packs major, minor and patch as 8, 8 and 16 bits: 0x19 is 25, then 0 and 8, so
	// 25.0.8. The three checks below take it apart in the same way.
	EXPECT_EQ(version(), 0x19000008u);
	EXPECT_EQ(version() >> 24, 25u);
	EXPECT_EQ((version() >> 16) & 0xFFu, 0u);
	EXPECT_EQ(version() & 0xFFFFu, 8u);
}

TEST(ModuleLoading, RegistersARawVideoAndAudioOutputWithOnlyItsCallbacks)
{
	moduleHost();
	const auto registered = registeredOutput("qx_rtc_output");
	ASSERT_TRUE(registered.has_value());
	// With 8-byte pointers, the struct up to `raw_audio2` has 23 members of 8 bytes each, counting
	// the padding after `flags`: 23 * 8 = 184. Another size would mean the module was built with a
	// different layout.
	EXPECT_EQ(registered->size, 184u);
	const obs_output_info &info = registered->info;
	EXPECT_EQ(info.flags, static_cast<uint32_t>(OBS_OUTPUT_VIDEO | OBS_OUTPUT_AUDIO));
	// Asks libobs itself: 1 for video plus 2 for audio, with neither the encoded nor the service
	// flag set.
	EXPECT_EQ(obs_get_output_flags("qx_rtc_output"), 3u);

	EXPECT_NE(info.get_name, nullptr);
	EXPECT_NE(info.create, nullptr);
	EXPECT_NE(info.destroy, nullptr);
	EXPECT_NE(info.start, nullptr);
	EXPECT_NE(info.stop, nullptr);
	EXPECT_NE(info.raw_video, nullptr);
	EXPECT_NE(info.raw_audio, nullptr);
	EXPECT_NE(info.update, nullptr);

	// Members the module doesn't fill must be null, since libobs tests such optional callbacks for
	// null before calling them.
	EXPECT_EQ(info.encoded_packet, nullptr);
	EXPECT_EQ(info.get_defaults, nullptr);
	EXPECT_EQ(info.get_properties, nullptr);
	EXPECT_EQ(info.unused1, nullptr);
	EXPECT_EQ(info.get_total_bytes, nullptr);
	EXPECT_EQ(info.get_dropped_frames, nullptr);
	EXPECT_EQ(info.type_data, nullptr);
	EXPECT_EQ(info.free_type_data, nullptr);
	EXPECT_EQ(info.get_congestion, nullptr);
	EXPECT_EQ(info.get_connect_time_ms, nullptr);
	EXPECT_EQ(info.encoded_video_codecs, nullptr);
	EXPECT_EQ(info.encoded_audio_codecs, nullptr);
	EXPECT_EQ(info.raw_audio2, nullptr);
}

TEST(ModuleLoading, NamesTheOutputFromItsLocaleFile)
{
	moduleHost();
	EXPECT_STREQ(obs_output_get_display_name("qx_rtc_output"), "QX RTC Output");
}

TEST(ModuleLoading, FallsBackToTheKeyWhileNoLocaleIsLoadedAndReloadsOnRequest)
{
	const auto freeLocale = moduleExport<void (*)()>("obs_module_free_locale");
	const auto setLocale = moduleExport<void (*)(const char *)>("obs_module_set_locale");
	ASSERT_NE(freeLocale, nullptr);
	ASSERT_NE(setLocale, nullptr);

	freeLocale();
	// The second call finds no locale loaded and must do no harm.
	freeLocale();
	// With no locale the lookup gives back the key itself, so this spelling has to match the
	// module's key letter for letter.
	EXPECT_STREQ(obs_output_get_display_name("qx_rtc_output"), "Qx-Rtc-Ouput");

	setLocale("en-US");
	// Setting a locale over a loaded one must replace it without a free in between. It also leaves
	// the name available again to other tests that share this host.
	setLocale("de-DE");
	EXPECT_STREQ(obs_output_get_display_name("qx_rtc_output"), "QX RTC Output");
}

TEST(ModuleLoading, ExportsOnlyTheFiveEntryPoints)
{
	// The function type here is only a placeholder: the symbols are looked up, never called, so
	// their real signatures don't matter.
	for (const char *name : {"obs_module_set_pointer", "obs_module_ver", "obs_module_set_locale",
				 "obs_module_free_locale", "obs_module_load"}) {
		SCOPED_TRACE(name);
		EXPECT_NE(moduleExport<void (*)()>(name), nullptr);
	}
	for (const char *name : {"obs_current_module", "obs_module_text", "obs_module_get_string", "obs_module_unload",
				 "obs_module_name", "obs_module_description"}) {
		SCOPED_TRACE(name);
		// dlsym on a handle also searches the libraries the module depends on, so null means that
		// none of those has the name either.
		EXPECT_EQ(moduleExport<void (*)()>(name), nullptr);
	}
}

} // namespace
