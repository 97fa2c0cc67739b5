// tq-manpage TEMPLATE < help.json > page: the manual page of tq-warden from
// its --help-json and the page template (packaging/tq-warden.8.in).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/tq-manpage/manpage.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tq-manpage TEMPLATE < help.json > page\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "tq-manpage: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream page, help;
  page << in.rdbuf();
  help << std::cin.rdbuf();
  auto rendered = tq::manpage::Render(help.str(), page.str());
  if (!rendered) {
    std::fprintf(stderr, "tq-manpage: %s\n", rendered.error().Message().c_str());
    return 1;
  }
  std::cout << *rendered;
  return std::cout ? 0 : 1;
}
