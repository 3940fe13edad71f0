// A fresh APR pool for each test, and the same with Python running.
#ifndef VORNEL_TESTS_FIXTURES_H
#define VORNEL_TESTS_FIXTURES_H

#include <Python.h>

#include <apr_general.h>
#include <apr_pools.h>

#include <gtest/gtest.h>

class PoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { apr_initialize(); }
    void SetUp() override { ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS); }
    void TearDown() override { apr_pool_destroy(pool); }

    apr_pool_t *pool = nullptr;
};

// The runtime is started once for the whole binary and never finalised:
// the tests only need a running main interpreter with its GIL held. A test
// leaves no Python error behind.
class PythonTest : public PoolTest {
protected:
    static void SetUpTestSuite()
    {
        PoolTest::SetUpTestSuite();
        if (!Py_IsInitialized())
            Py_InitializeEx(0);
    }
    void TearDown() override
    {
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_Clear();
        PoolTest::TearDown();
    }
};

#endif
