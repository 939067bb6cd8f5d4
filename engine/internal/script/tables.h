#pragma once
// Start-up tables of the script writers: built once on first use, read-only afterwards,
// so any number of writer calls may read them at once.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace script {

struct Tables {
  std::map<std::string, double> roleTemperature;  // language-model role → temperature
  std::map<std::string, std::string> mediumRules;  // medium → the bible prompt's rule
  std::set<std::string> mandarinNames;
  std::map<std::string, std::vector<std::string>> mediumStripWords;  // medium → foreign words
  std::set<std::string> shotKinds;
  RE2 clause{"[^，,；;。\n]+[，,；;。\n]?"};
  RE2 number{"-?\\d+"};
  RE2 listSep{"[；;、,，\n]+"};
};

const Tables& tables();

}  // namespace script
