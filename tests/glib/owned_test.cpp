/*
 * Checks who holds a GLib reference after `Owned` adopts, refs, sinks, moves, releases or resets,
 * by reading GObject's own count and a counter raised when the object goes away. The object tests
 * start from a `Watched` with one reference and let a scope's end, a `reset` or a plain unref drop
 * it. Errors and strings are checked by their content.
 */
#include "qxrtc_glib/owned.h"

#include <gtest/gtest.h>

namespace {

using qxrtc_glib::Owned;

// A GObject that counts its finalization.
struct Watched {
	explicit Watched(GType type = G_TYPE_OBJECT) : object(static_cast<GObject *>(g_object_new(type, nullptr)))
	{
		// The weak notification writes through the address of `finalized`, so a `Watched` must
		// stay where it was built until its object is gone.
		g_object_weak_ref(
		    object, [](gpointer count, GObject *) { ++*static_cast<int *>(count); }, &finalized);
	}
	GObject *object;
	int finalized = 0;
};

TEST(OwnedTest, AdoptedReferenceIsReleasedExactlyOnce)
{
	Watched watched;
	{
		auto first = Owned<GObject>::adopt(watched.object);
		auto moved = std::move(first);
		EXPECT_FALSE(first);
		EXPECT_EQ(moved.get(), watched.object);
		Owned<GObject> assigned;
		assigned = std::move(moved);
		EXPECT_EQ(watched.finalized, 0);
	}
	EXPECT_EQ(watched.finalized, 1);
}

TEST(OwnedTest, RefTakesAReferenceOfItsOwn)
{
	Watched watched;
	{
		auto borrowed = Owned<GObject>::ref(watched.object);
		EXPECT_EQ(watched.object->ref_count, 2u);
	}
	EXPECT_EQ(watched.object->ref_count, 1u);
	// Adopting adds no reference, so the one left from creation is what `reset` drops.
	auto owner = Owned<GObject>::adopt(watched.object);
	owner.reset();
	EXPECT_EQ(watched.finalized, 1);
	EXPECT_FALSE(Owned<GObject>::ref(nullptr));
}

TEST(OwnedTest, ReleaseHandsTheReferenceOver)
{
	Watched watched;
	auto owner = Owned<GObject>::adopt(watched.object);
	GObject *handed = owner.release();
	EXPECT_FALSE(owner);
	owner.reset();
	EXPECT_EQ(watched.finalized, 0);
	g_object_unref(handed);
	EXPECT_EQ(watched.finalized, 1);
}

TEST(OwnedTest, RefSinkTakesAFloatingReferenceOver)
{
	Watched floating(G_TYPE_INITIALLY_UNOWNED);
	ASSERT_TRUE(g_object_is_floating(floating.object));
	{
		auto sunk = Owned<GObject>::refSink(floating.object);
		EXPECT_FALSE(g_object_is_floating(floating.object));
		// Sinking turns the floating reference into an owned one without adding to it, so the
		// count stays 1.
		EXPECT_EQ(floating.object->ref_count, 1u);
	}
	EXPECT_EQ(floating.finalized, 1);
}

TEST(OwnedTest, OutParameterIsFilledAndFreed)
{
	qxrtc_glib::OwnedError error;
	g_set_error_literal(error.out(), G_FILE_ERROR, G_FILE_ERROR_NOENT, "first");
	ASSERT_TRUE(error);
	EXPECT_STREQ(error->message, "first");
	// A second fill releases the first error.
	g_set_error_literal(error.out(), G_FILE_ERROR, G_FILE_ERROR_NOENT, "second");
	EXPECT_STREQ(error->message, "second");

	auto text = qxrtc_glib::OwnedText::adopt(g_strdup_printf("%d", 42));
	EXPECT_STREQ(text.get(), "42");
}

} // namespace
