// The priocntl call: scheduling classes and their parameters, as user programs see them.
#pragma once

#include <abi/types.h>

constexpr int PRIOCNTL_VERSION = 1;

enum class PriocntlCommand : int {
  get_class_id = 0,          // pcinfo_t, by name
  get_class_info = 1,        // pcinfo_t, by id
  set_parameters = 2,        // pcparms_t
  get_parameters = 3,        // pcparms_t
  administer = 4,            // pcadmin_t
  get_priority_range = 5,    // pcpri_t
  nice = 6,                  // pcnice_t
  set_keyed_parameters = 7,  // class name, pc_vaparms_t
  get_keyed_parameters = 8,  // class name or null, pc_vaparms_t
};

constexpr size_t CLASS_NAME_SIZE = 16;
constexpr size_t CLASS_DATA_WORDS = 8;
constexpr id_t ANY_CLASS = -1;

struct pcinfo {
  id_t pc_cid;
  char pc_clname[CLASS_NAME_SIZE];
  int pc_clinfo[CLASS_DATA_WORDS];
};
using pcinfo_t = pcinfo;
static_assert(sizeof(pcinfo) == 52);

struct pcparms {
  id_t pc_cid;
  int pc_clparms[CLASS_DATA_WORDS];
};
using pcparms_t = pcparms;
static_assert(sizeof(pcparms) == 36);

struct pcadmin {
  id_t pc_cid;
  uintptr_t pc_cladmin;  // address of the class's own request
};
using pcadmin_t = pcadmin;
static_assert(sizeof(pcadmin) == 8);

struct pcpri {
  id_t pc_cid;
  pri_t pc_clpmax;
  pri_t pc_clpmin;
};
using pcpri_t = pcpri;
static_assert(sizeof(pcpri) == 8);

// Nice values run from -NICE_RANGE (most favoured) to NICE_RANGE - 1.
constexpr int NICE_RANGE = 20;

enum class NiceOperation : int { get = 0, set = 1 };

struct pcnice {
  int pc_val;
  NiceOperation pc_op;
};
using pcnice_t = pcnice;
static_assert(sizeof(pcnice) == 8);

// Parameters given as keys and values. When reading, a value is the address that receives the parameter.
constexpr size_t MAX_KEYED_PARAMETERS = 8;
constexpr int KEY_CLASS_NAME = 1;

struct pc_vaparm {
  int pc_key;
  uint64_t pc_parm;
};
using pc_vaparm_t = pc_vaparm;

struct pc_vaparms {
  uint32_t pc_vaparmscnt;
  pc_vaparm_t pc_parms[MAX_KEYED_PARAMETERS];
};
using pc_vaparms_t = pc_vaparms;
static_assert(sizeof(pc_vaparms) == 136 && offsetof(pc_vaparms, pc_parms) == 8);

// The time-sharing class. A thread's user priority shifts it among the others; its limit caps that.
constexpr char TIMESHARE_CLASS_NAME[] = "TS";
constexpr pri_t TIMESHARE_UNCHANGED = -32768;
constexpr int KEY_TIMESHARE_LIMIT = 1;
constexpr int KEY_TIMESHARE_PRIORITY = 2;

// The first words of pc_clparms.
struct timeshare_parms {
  pri_t limit;
  pri_t priority;
};
static_assert(sizeof(timeshare_parms) == 4);

// The first words of pc_clinfo.
struct timeshare_info {
  pri_t max_priority;  // user priorities run from its negative to it
};
