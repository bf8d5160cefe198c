// corvane-site: the substitute leaderboard site. All logic lives in the
// library; see site/site_cli.hpp.
#include "site/site_cli.hpp"

int main(int argc, char** argv) { return corvane::site::siteMain(argc, argv); }
