#include <gtest/gtest.h>

#include <orrim.h>
