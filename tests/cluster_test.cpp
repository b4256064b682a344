// src/cluster under a real mpirun: cluster_check on 1, 2, 3, 4 and 7 ranks (7 is more ranks than
// rows or columns for most of its planes), every rank's results compared bit for bit with one
// process's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

class cluster_ranks : public testing::TestWithParam<int> {};

TEST_P(cluster_ranks, every_function_matches_one_process) {
  const std::string mpirun = MPIRUN;
  if (mpirun.empty() || access(mpirun.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "mpirun not found: install openmpi-bin";
  }
  const temp_dir dir;
  const int ranks = GetParam();
  // More ranks than the machine has cores is the point of some runs, beside other tests: ranks
  // are not bound to cores (Open MPI would bind every run's rank 0 to the same core) and yield
  // while they wait. Open MPI's session directory is the test's own: runs started at once share
  // /tmp/ompi.<host>.<uid>, and one run's clean-up can remove it under another's start. As root,
  // Open MPI wants to be told. A bound on time, should a rank hang in a collective.
  std::vector<std::string> args = {"300", mpirun, "-n", std::to_string(ranks), "--oversubscribe"};
  args.insert(args.end(), {"--bind-to", "none", "--mca", "mpi_yield_when_idle", "1"});
  args.insert(args.end(), {"--mca", "orte_tmpdir_base", dir.path.string()});
  if (geteuid() == 0) args.emplace_back("--allow-run-as-root");
  args.insert(args.end(), {CLUSTER_CHECK, dir.path.string()});
  const run_result r = run_program("/usr/bin/timeout", args, dir.path);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" checks on " + std::to_string(ranks) + " ranks, 0 failed\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(mpirun, cluster_ranks, testing::Values(1, 2, 3, 4, 7),
                         [](const testing::TestParamInfo<int>& p) {
                           return std::to_string(p.param) + "_ranks";
                         });

}  // namespace
