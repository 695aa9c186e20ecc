// The detectors against real peers inside test namespaces.
#include <gtest/gtest.h>
