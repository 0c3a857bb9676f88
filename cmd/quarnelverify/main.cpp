// quarnelverify: compares a source and a destination account metric by metric.
#include "migrate/verify.h"

int main(int argc, char** argv) { return migrate::QuarnelVerify(argc, argv); }
