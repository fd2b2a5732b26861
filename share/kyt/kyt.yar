// kyt's own scan rules (kyt -Scan): keyword heuristics for script and
// macro viruses, and the standard antivirus test file.
//
// Each heuristic fires only on the combination of markers that a virus of
// its family needs to spread, not on any one of them: scripts that copy
// files, macros that run on open and batch files that loop over other
// batch files are common and harmless on their own.
//
// Every rule says in kyt_max_filesize the largest file it can match, and
// its condition says the same: kyt does not hand larger files to YARA.
// Script and macro virus samples are small; the limits keep the scan of a
// tree of large files cheap.
//
// The strings are chosen for a cheap scan: YARA pays for every byte that
// may begin one of the strings' atoms, so most strings begin with a
// punctuation mark that a script puts before them (".CopyFile", "*.bat",
// "%0"), and the macro identifiers keep the case that Office gives them.

rule kyt_vbs_self_copy
{
  meta:
    description = "VBScript that reads its own path and copies itself through the file system object"
    kyt_max_filesize = 131072
  strings:
    $fso = ".FileSystemObject" ascii wide nocase
    $self = ".ScriptFullName" ascii wide nocase
    $copy1 = ".CopyFile" ascii wide nocase
    $copy2 = /\.Copy[ \t]*\(?[ \t]*[A-Za-z_"]/ nocase
    $spread1 = ".GetSpecialFolder" ascii wide nocase
    $spread2 = ".SubFolders" ascii wide nocase
    $spread3 = ".vbs\"" ascii wide nocase
    $spread4 = ".Drives" ascii wide nocase
  condition:
    filesize <= 131072 and $fso and $self and any of ($copy*) and any of ($spread*)
}

rule kyt_word_macro_template_infector
{
  meta:
    description = "Word macro that runs on open and copies macro code into the normal template"
    kyt_max_filesize = 131072
  strings:
    $auto1 = "AutoOpen"
    $auto2 = "AutoClose"
    $auto3 = "AutoExec"
    $auto4 = "Document_Open"
    $auto5 = "Document_Close"
    $normal = "NormalTemplate"
    // Writing macro code: lines into a code module, or whole macros copied.
    $write1 = "InsertLines"
    $write2 = "AddFromString"
    $write3 = "AddFromFile"
    $write4 = "MacroCopy"
    $write5 = "OrganizerCopy"
  condition:
    filesize <= 131072 and any of ($auto*) and $normal and any of ($write*)
}

rule kyt_mirc_script_worm
{
  meta:
    description = "mIRC script worm: writes script.ini with a join event that sends a file"
    kyt_max_filesize = 65536
  strings:
    $ini = "script.ini" ascii wide nocase
    $join = /on [0-9*]+:join:/ nocase
    $send = /dcc send (-[a-z]+ )?\$nick/ nocase
  condition:
    filesize <= 65536 and all of them
}

rule kyt_batch_self_copy
{
  meta:
    description = "Batch file that finds other batch files and copies or appends itself to them"
    kyt_max_filesize = 65536
  strings:
    $find1 = "*.bat" nocase
    $find2 = "*.cmd" nocase
    // copy %0 x, copy /b x+%0 x (spelt out for any case, so that YARA
    // starts on the "%" rather than on every "c")
    $self1 = /[cC][oO][pP][yY][ \t][^\r\n]{0,60}(%0|%~f0|%~s0|%~dpnx0)\b/
    // type %0 >> x, find "marker" < %0 >> x: itself, or its marked lines, appended to another file
    $self2 = /(%0|%~f0|%~s0|%~dpnx0)[ \t]*>>/
  condition:
    filesize <= 65536 and any of ($find*) and any of ($self*)
}

rule kyt_antivirus_test_file
{
  meta:
    description = "The standard antivirus test file"
    kyt_max_filesize = 128
  strings:
    // Written as hex so that this rules file is not taken for the test file.
    $test = { 58 35 4F 21 50 25 40 41 50 5B 34 5C 50 5A 58 35 34 28 50 5E 29 37 43 43 29 37 7D 24
              45 49 43 41 52 2D 53 54 41 4E 44 41 52 44 2D 41 4E 54 49 56 49 52 55 53 2D 54 45 53
              54 2D 46 49 4C 45 21 24 48 2B 48 2A }
  condition:
    $test at 0 and filesize <= 128
}
