// quarnelverify: compares a source and a destination account metric by metric.
#include "verify/verify.h"

int main(int argc, char** argv) { return verify::QuarnelVerify(argc, argv); }
