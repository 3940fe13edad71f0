// A fresh APR pool for each test.
#ifndef VORNEL_TESTS_APR_POOL_FIXTURE_H
#define VORNEL_TESTS_APR_POOL_FIXTURE_H

#include <apr_general.h>
#include <apr_pools.h>

#include <gtest/gtest.h>

// Tests free nothing themselves, because TearDown destroys the pool with what was allocated from
// it. apr_initialize has to run before the suite's first pool is created.
class PoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { apr_initialize(); }
    void SetUp() override { ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS); }
    void TearDown() override { apr_pool_destroy(pool); }

    apr_pool_t *pool = nullptr;
};

#endif
