/*
 * Checks that DISPLAY and the display GTK opens both carry the private server's name, so the tests
 * stay off the machine's display.
 */
#include "Support/VirtualDisplay.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace vorli::test {
namespace {

TEST(VirtualDisplayTests, GtkOpensThePrivateServer) {
    ASSERT_TRUE(VirtualDisplay::ensureRunning());
    const std::string name = VirtualDisplay::name();
    ASSERT_EQ(name.rfind(':', 0), 0u) << name;
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    EXPECT_EQ(std::string(std::getenv("DISPLAY")), name);

    // Has to follow ensureRunning(), because GTK reads DISPLAY when it initializes.
    ASSERT_TRUE(gtk_init_check());
    GdkDisplay* display = gdk_display_get_default();
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(std::string(gdk_display_get_name(display)), name);
}

}  // namespace
}  // namespace vorli::test
