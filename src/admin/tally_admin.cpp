// tally-admin: prepares and looks after the database of a Tally deployment.

#include "admin_cli.h"

int main(int argc, char** argv) { return tally::admin::runCommandLine(argc, argv); }
