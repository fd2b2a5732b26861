// kyt's own scan rules (kyt -Scan): keyword heuristics for script and
// macro viruses, and the standard antivirus test file.
//
// Each heuristic fires only on the combination of markers that a virus of
// its family needs to spread, not on any one of them: scripts that copy
// files, macros that run on open and batch files that loop over other
// batch files are common and harmless on their own.

rule kyt_vbs_self_copy
{
  meta:
    description = "VBScript that reads its own path and copies itself through the file system object"
  strings:
    $fso = "Scripting.FileSystemObject" ascii wide nocase
    $self = "ScriptFullName" ascii wide nocase
    $copy1 = ".CopyFile" ascii wide nocase
    $copy2 = /\.Copy[ \t]*\(?[ \t]*[A-Za-z_"]/ nocase
    $spread1 = "GetSpecialFolder" ascii wide nocase
    $spread2 = ".SubFolders" ascii wide nocase
    $spread3 = ".vbs\"" ascii wide nocase
    $spread4 = ".Drives" ascii wide nocase
  condition:
    filesize < 2MB and $fso and $self and any of ($copy*) and any of ($spread*)
}

rule kyt_word_macro_template_infector
{
  meta:
    description = "Word macro that runs on open and copies macro code into the normal template"
  strings:
    $auto1 = "AutoOpen" ascii wide nocase
    $auto2 = "Document_Open" ascii wide nocase
    $auto3 = "AutoClose" ascii wide nocase
    $auto4 = "Document_Close" ascii wide nocase
    $auto5 = "AutoExec" ascii wide nocase
    $normal = "NormalTemplate" ascii wide nocase
    $code1 = "VBComponents" ascii wide nocase
    $code2 = "CodeModule" ascii wide nocase
    $code3 = "MacroCopy" ascii wide nocase
    $code4 = "OrganizerCopy" ascii wide nocase
    $write1 = "InsertLines" ascii wide nocase
    $write2 = "AddFromString" ascii wide nocase
    $write3 = "AddFromFile" ascii wide nocase
    $write4 = "MacroCopy" ascii wide nocase
    $write5 = "OrganizerCopy" ascii wide nocase
  condition:
    any of ($auto*) and $normal and any of ($code*) and any of ($write*)
}

rule kyt_mirc_script_worm
{
  meta:
    description = "mIRC script worm: writes script.ini with a join event that sends a file"
  strings:
    $ini = "script.ini" ascii wide nocase
    $join = /on [0-9*]+:join:/ nocase
    $send = /dcc send (-[a-z]+ )?\$nick/ nocase
  condition:
    filesize < 2MB and all of them
}

rule kyt_batch_self_copy
{
  meta:
    description = "Batch file that finds other batch files and copies or appends itself to them"
  strings:
    $find1 = /for[ \t]+%%?[a-z][ \t]+in[ \t]*\([^)\r\n]{0,64}\*\.(bat|cmd)/ nocase
    $find2 = /dir[ \t]+[^\r\n]{0,32}\*\.(bat|cmd)/ nocase
    // copy %0 x, copy /b x+%0 x, type %0 >> x
    $self1 = /(copy|type)[ \t][^\r\n]{0,60}%(0|~f0|~s0|~dpnx0)\b/ nocase
    // find "marker" < %0 >> x: the marked lines of itself into another file
    $self2 = /find[^\r\n]{0,40}%(0|~f0)[^\r\n]{0,8}>>/ nocase
  condition:
    filesize < 1MB and any of ($find*) and any of ($self*)
}

rule kyt_antivirus_test_file
{
  meta:
    description = "The standard antivirus test file"
  strings:
    // Written as hex so that this rules file is not taken for the test file.
    $test = { 58 35 4F 21 50 25 40 41 50 5B 34 5C 50 5A 58 35 34 28 50 5E 29 37 43 43 29 37 7D 24
              45 49 43 41 52 2D 53 54 41 4E 44 41 52 44 2D 41 4E 54 49 56 49 52 55 53 2D 54 45 53
              54 2D 46 49 4C 45 21 24 48 2B 48 2A }
  condition:
    $test at 0 and filesize <= 128
}
