/*
 * Shows only that ndi.hpp compiles when included first; nothing is asserted.
 */
#include "ndi.hpp"
#include <gtest/gtest.h>
TEST(Ndi, Placeholder) {}
