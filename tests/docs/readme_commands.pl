#!/usr/bin/perl
# The commands that README.md, docs/*.md and the manual pages' sources docs/man/*.md give,
# checked without running them:
#   - every fenced block names its language (sh, console, ini, text or bat), so that no block
#     of commands escapes the checks below;
#   - every command of an sh block, a "$ " line of a console block and an inline `scripts/...`,
#     `build.../...` or project program span (`quenlith-check --probe`,
#     `/usr/lib/quenlith/quenlith -install`) runs an existing script, a program of the project
#     or a known system command; every switch given to a script is in the script's text, every
#     switch given to a program of the project is in its --help (the gateway's in its command
#     line parser); the Windows blocks start and query the service Tolvane;
#   - every `scripts/...` path named anywhere exists;
#   - every link to a section leads to a heading of that file; in the manual pages' sources
#     every "**page**(N), SECTION" and "see SECTION" leads to a heading of that page;
#   - every Russian message quoted in a code span is one the gateway prints (service/messages.h);
#   - the manual pages' sources: a title line with the page's name and section, a NAME section
#     "name - what", no line that roff would take for a request (a leading "." or "'"); when
#     they are built (BUILD_DIR/man), man --warnings has nothing to say about them;
#   - the README has at most 600 lines and opens with the two commands, and CI runs its test
#     command; the container recipe is scripts/try-package.sh, which scripts/package-test.sh
#     uses; the first steps are one list: packaging/first-steps.txt, which try-package.sh
#     prints, word for word in the README and in the package's postinst; the commands of those
#     steps and of the container's own pass the checks above; the manual page sections and
#     README sections that packaging texts name exist.
#   readme_commands.pl SOURCE_DIR BUILD_DIR
use strict;
use warnings;

my ($source, $build) = @ARGV;
die "usage: $0 SOURCE_DIR BUILD_DIR\n" unless defined $build;
chdir $source or die "cannot enter $source: $!\n";

my $problems = 0;
sub problem { print "FAIL: $_[0]\n"; $problems++; }

my %languages = map { $_ => 1 } qw(sh console ini text bat);
# programs of the project: how their switches are known
my %project = (
  'quenlith' => 'command-line', 'quenlith-check' => 'help', 'mbsim' => 'help', 'mbmaster' => 'help',
  'e2e_bench' => 'help', 'forwarder' => 'help', 'micro_bench' => 'help');
# built by every build of the tests: their absence is a fault, not a build option
my %always_built = map { $_ => 1 } qw(quenlith quenlith-check);
my %system = map { $_ => 1 } qw(
  sudo sudoedit systemctl journalctl apt apt-get dpkg dpkg-deb cp mkdir cd iconv tr cmake ctest
  systemd-analyze sed cat ls tail rm lintian man truncate cpack);

sub read_file {
  my ($path) = @_;
  open(my $fh, '<', $path) or return undef;
  local $/;
  my $text = <$fh>;
  close $fh;
  return $text;
}

# The anchor GitHub gives a heading.
sub slug {
  my ($title) = @_;
  my $s = lc $title;
  $s =~ s/[^a-z0-9 _-]//g;
  $s =~ s/ /-/g;
  return $s;
}

my %parsed;  # file -> { anchors => {...}, headings => {...}, blocks => [...], prose => text }
sub parse {
  my ($file) = @_;
  return $parsed{$file} if $parsed{$file};
  my $text = read_file($file);
  return undef unless defined $text;
  my (%anchors, %headings, @blocks, $prose, $fence);
  my $line_no = 0;
  for my $line (split /\n/, $text, -1) {
    $line_no++;
    if ($line =~ /^\s*```(.*)$/) {
      if (defined $fence) {
        push @blocks, $fence;
        undef $fence;
      } else {
        my $lang = $1;
        problem("$file:$line_no: a fenced block without a language (sh, console, ini, text or bat)")
          unless $languages{$lang};
        $fence = { lang => $lang, line => $line_no, lines => [] };
      }
      next;
    }
    if (defined $fence) { push @{ $fence->{lines} }, $line; next; }
    $prose .= "$line\n";
    if ($line =~ /^(#+) (.*)$/) {
      my $a = slug($2);
      my $n = 0;
      $n++ while exists $anchors{ $n ? "$a-$n" : $a };
      $anchors{ $n ? "$a-$n" : $a } = 1;
      $headings{$2} = length $1;
    }
  }
  problem("$file: a fenced block is not closed") if defined $fence;
  return $parsed{$file} = { anchors => \%anchors, headings => \%headings, blocks => \@blocks, prose => $prose };
}

# Splits a command line into simple commands, each a list of words, minding quotes.
sub simple_commands {
  my ($line) = @_;
  my (@commands, @words, $word, $quote);
  my $end_word = sub { if (defined $word) { push @words, $word; undef $word; } };
  my $end_command = sub { $end_word->(); push @commands, [@words] if @words; @words = (); };
  my @c = split //, $line;
  for (my $i = 0; $i < @c; $i++) {
    my $ch = $c[$i];
    if (defined $quote) {
      if ($ch eq $quote) { undef $quote; } else { $word .= $ch; }
    } elsif ($ch eq "'" || $ch eq '"') {
      $quote = $ch;
      $word //= '';
    } elsif ($ch eq '\\' && $i + 1 < @c) {
      $word .= $c[++$i];
    } elsif ($ch =~ /[|&;]/) {
      $end_command->();
      $i++ while $i + 1 < @c && $c[$i + 1] =~ /[|&]/;
    } elsif ($ch =~ /\s/) {
      $end_word->();
    } else {
      $word .= $ch;
    }
  }
  problem("unbalanced quotes in: $line") if defined $quote;
  $end_command->();
  return @commands;
}

my %help;
sub help_of {
  my ($program) = @_;
  return $help{$program} if exists $help{$program};
  my $path = "$build/$program";
  return $help{$program} = undef unless -x $path;
  my $out = `"$path" --help 2>&1`;
  return $help{$program} = $out;
}

my $command_line = read_file('service/command_line.cpp') // '';
my %noted;

sub word_in {
  my ($word, $text) = @_;
  return $text =~ /(?<![\w-])\Q$word\E(?![\w-])/;
}

# One simple command, as words; $where says where it stands.
sub check_command {
  my ($where, @words) = @_;
  @words = map { (my $w = $_) =~ s/^\[+|\]+$//g; $w } @words;  # synopses: [--json] [FILE]
  @words = grep { $_ ne '' && $_ ne '...' } @words;
  shift @words while @words && $words[0] =~ /^[A-Za-z_][A-Za-z0-9_]*=/;
  shift @words while @words && $words[0] eq 'sudo';
  return unless @words;
  my $program = shift @words;
  (my $name = $program) =~ s{.*/}{};
  # every program of the project takes --help
  my @options = grep { /^-/ && !/^-\d/ && !/\*/ && $_ ne '--help' } @words;

  if ($program =~ m{^scripts/}) {
    my $text = read_file($program);
    return problem("$where: $program does not exist") unless defined $text;
    problem("$where: $program is not executable") unless -x $program;
    for my $option (@options) {
      (my $bare = $option) =~ s/=.*//;
      problem("$where: $program knows no $bare") unless word_in($bare, $text);
    }
    # a sub-command or target given as a plain word: amd64, start, ...
    for my $word (grep { /^[a-z][a-z0-9-]*$/ } @words) {
      problem("$where: $program knows no $word") unless word_in($word, $text);
    }
  } elsif (exists $project{$name}) {
    if ($project{$name} eq 'command-line') {
      for my $option (@options) {
        my ($switch) = $option =~ m{^[-/]([A-Za-z]+)$};
        problem("$where: quenlith takes no switch $option")
          unless defined $switch && $command_line =~ /"\U$switch\E"/;
      }
      return;
    }
    my $help = help_of($name);
    if (!defined $help) {
      if ($always_built{$name}) { problem("$where: $build/$name is missing"); }
      elsif (!$noted{$name}++) { print "note: $name is not in this build; its switches are not checked\n"; }
      return;
    }
    for my $option (@options) {
      (my $bare = $option) =~ s/=.*//;
      $bare =~ s/\\.*//;
      problem("$where: $name --help names no $bare") unless word_in($bare, $help);
    }
    if (@words && $words[0] =~ /^[a-z][a-z0-9-]*$/) {
      problem("$where: $name --help names no $words[0]") unless word_in($words[0], $help);
    }
  } elsif ($system{$program}) {
    return;
  } else {
    problem("$where: $program is neither a script, a program of the project nor a known command");
  }
}

sub check_windows_line {
  my ($where, $line) = @_;
  for my $words (simple_commands($line)) {
    my @w = @$words;
    (my $name = $w[0]) =~ s/.*\\//;
    if ($name eq 'net' || $name eq 'sc') {
      problem("$where: the service is Tolvane, not $w[2]") unless ($w[2] // '') =~ /^Tolvane(-[\w-]+)?$/;
    } elsif ($name eq 'quenlith.exe') {
      check_command($where, 'quenlith', @w[1 .. $#w]);
    } elsif ($name eq 'quenlith-check.exe') {
      check_command($where, 'quenlith-check', @w[1 .. $#w]);
    } else {
      problem("$where: $w[0] is not a command of the Windows instructions");
    }
  }
}

my @docs = ('README.md', sort(glob('docs/*.md')), sort(glob('docs/man/*.md')));
for my $file (@docs) {
  my $doc = parse($file) or do { problem("$file cannot be read"); next; };
  (my $dir = $file) =~ s{[^/]*$}{};

  for my $block (@{ $doc->{blocks} }) {
    my $n = $block->{line};
    my $pending = '';
    for my $line (@{ $block->{lines} }) {
      $n++;
      my $where = "$file:$n";
      if ($block->{lang} eq 'bat') { check_windows_line($where, $line) if $line =~ /\S/; next; }
      my $command;
      if ($block->{lang} eq 'sh') { $command = $line; }
      elsif ($block->{lang} eq 'console' && $line =~ /^\$ (.*)$/) { $command = $1; }
      else { next; }
      $command =~ s/(^|\s)#.*$//;  # a comment
      if ($command =~ s/\\$//) { $pending .= "$command "; next; }
      $command = $pending . $command;
      $pending = '';
      check_command($where, @$_) for simple_commands($command);
    }
  }

  my $prose = $doc->{prose};
  while ($prose =~ /`([^`]+)`/g) {
    my $span = $1;
    $span =~ s/\s+/ /g;
    # a command, not a mere path: a script, or a program of the project in a build directory
    my ($head) = $span =~ /^\s*(\S+)/;
    next unless defined $head;
    (my $head_name = $head) =~ s{.*/}{};
    # a program of the project named bare, by an absolute path or as the Windows .exe
    my $program_span = $head =~ m{^(?:/[\w./-]+/)?(quenlith|quenlith-check|mbsim|mbmaster)(?:\.exe)?$};
    next unless $head =~ m{^scripts/.+\.sh$} || ($head =~ m{^build[\w-]*/} && exists $project{$head_name})
      || $program_span;
    (my $tidy = $span) =~ s/\\\|/|/g;
    $tidy =~ s/\[([^\]]*)\|[^\]]*\]/[$1]/g;  # [--low-latency 0|1]: the first alternative
    $tidy =~ s/^(\S*?)\.exe\b/$1/;
    check_command("$file: `$span`", @$_) for simple_commands($tidy);
  }
  my $all = read_file($file);
  while ($all =~ m{(?<![\w./-])(scripts/[\w.-]*\w)}g) {
    problem("$file: $1 does not exist") unless -e $1;
  }

  while ($prose =~ /\]\(([^)\s]+)\)/g) {
    my $target = $1;
    next if $target =~ /^[a-z]+:/;
    my ($path, $anchor) = $target =~ /^([^#]*)(?:#(.*))?$/;
    my $linked = $path eq '' ? $file : "$dir$path";
    1 while $linked =~ s{[^/]+/\.\./}{};
    if (!-e $linked) { problem("$file: the link ($target) leads to no file"); next; }
    next unless defined $anchor;
    my $other = parse($linked);
    problem("$file: the link ($target) leads to no section of $linked")
      unless $other && $other->{anchors}{$anchor};
  }
}

# The two commands open the README; CI runs its test command.
my $readme = read_file('README.md');
my ($first) = $readme =~ /^## .*?\n+### (.*?)\n/ms;
problem("the README's first section does not open with The two commands") unless ($first // '') eq 'The two commands';
my ($test_command) = $readme =~ /^\| Build everything and run all tests \| `([^`]+)` \|$/m;
problem("The two commands name no test command") unless defined $test_command;
my $ci = read_file('.ci/run') // '';
problem("CI does not run the README's test command $test_command")
  unless defined $test_command && $ci =~ /^\Q$test_command\E$/m;

# The README is the user's guide; the reference is in the manual pages.
my $readme_lines = () = $readme =~ /\n/g;
problem("the README has $readme_lines lines, more than 600: the reference belongs in docs/man/")
  if $readme_lines > 600;

# The container recipe is the script, and the package test installs through it.
my ($recipe) = $readme =~ /^### Trying the package in a throwaway container\n(.*?)^#/ms;
problem("the README has no container recipe calling scripts/try-package.sh")
  unless defined $recipe && $recipe =~ /```sh\n[^`]*scripts\/try-package\.sh/;
my $try = read_file('scripts/try-package.sh') // '';
my $package_test = read_file('scripts/package-test.sh') // '';
for my $part (qw(start exec peers stop)) {
  problem("scripts/package-test.sh does not use scripts/try-package.sh $part")
    unless $package_test =~ m{scripts/try-package\.sh \Q$part\E };
}

# Checks the commands of a list of steps: "  N. COMMAND", or "  COMMAND" when $bare; lines of
# prose (a step that says what to do, a note under a step) are passed over.
sub check_step_commands {
  my ($where, $text, $bare) = @_;
  my $commands = 0;
  for my $line (split /\n/, $text) {
    my $command;
    if ($line =~ /^\s+\d+\.\s+(\S.*)$/) { $command = $1; }
    elsif ($bare && $line =~ /^  (\S.*)$/) { $command = $1; }
    else { next; }
    my ($head) = $command =~ /^(\S+)/;
    (my $name = $head) =~ s{.*/}{};
    next unless $head =~ m{^/} || $system{$head} || exists $project{$name};
    $commands++;
    check_command("$where: $command", @$_) for simple_commands($command);
  }
  return $commands;
}

# The first steps are one list: packaging/first-steps.txt, printed by scripts/try-package.sh
# in the container, and word for word in the README and in the package's postinst.
my $steps = read_file('packaging/first-steps.txt');
if (!defined $steps || $steps !~ /\S/) {
  problem("packaging/first-steps.txt is missing or empty");
} else {
  problem("packaging/first-steps.txt names no command to run")
    unless check_step_commands('packaging/first-steps.txt', $steps, 0);
  (my $list = $steps) =~ s/\n+\z//;
  my $in_readme = grep { join("\n", @{ $_->{lines} }) eq $list && $_->{lang} eq 'text' } @{ parse('README.md')->{blocks} };
  problem("the README's installation steps are not packaging/first-steps.txt word for word (a text block)")
    unless $in_readme;
  my $postinst = read_file('packaging/deb/postinst') // '';
  my ($printed) = $postinst =~ /cat <<'TEXT'\n(.*?\n)TEXT\n/s;
  problem("packaging/deb/postinst does not print packaging/first-steps.txt word for word")
    unless defined $printed && index($printed, $steps) >= 0;
  my ($guide) = $try =~ /^guide\(\) \{\n(.*?)^\}/ms;
  problem("scripts/try-package.sh does not print packaging/first-steps.txt in its guide")
    unless defined $guide && $guide =~ m{^\s*cat packaging/first-steps\.txt$}m;
  # the container's own commands, after the first steps
  my ($own) = ($guide // '') =~ /^In this container.*?\n(.*?)^Leave/ms;
  problem("scripts/try-package.sh prints no commands of its own for the container")
    unless defined $own && check_step_commands('scripts/try-package.sh', $own, 1);
}

# The manual pages' sources.
my %man_pages;  # "quenlith(8)" -> file
for my $file (sort glob('docs/man/*.md')) {
  my ($name, $section) = $file =~ m{^docs/man/(.+)\.(\d)\.md$};
  if (!defined $name) { problem("$file is not named docs/man/NAME.SECTION.md"); next; }
  $man_pages{"$name($section)"} = $file;
}
problem("docs/man holds no quenlith(8), quenlith-check(8) and ostrel.ini(5)")
  unless 3 == grep { $man_pages{$_} } ('quenlith(8)', 'quenlith-check(8)', 'ostrel.ini(5)');

sub has_heading {
  my ($file, $title) = @_;
  my $doc = parse($file) or return 0;
  $title =~ s/\s+/ /g;
  return grep { lc($_) eq lc($title) } keys %{ $doc->{headings} };
}

for my $page (sort keys %man_pages) {
  my $file = $man_pages{$page};
  my ($name, $section) = $page =~ /^(.+)\((\d)\)$/;
  my $text = read_file($file) // '';
  my ($title) = split /\n/, $text;
  problem("$file: the first line is not the title % \U$name\E $section \"\@QUENLITH_DATE\@\" \"Quenlith \@QUENLITH_VERSION\@\" \"...\"")
    unless ($title // '') =~ /^% \Q\U$name\E\E \Q$section\E "\@QUENLITH_DATE\@" "Quenlith \@QUENLITH_VERSION\@" "[^"]+"$/;
  problem("$file: no NAME section \"$name - what it is\"") unless $text =~ /^# NAME\n\n\Q$name\E - \S/m;
  my $n = 0;
  for my $line (split /\n/, $text) {
    $n++;
    problem("$file:$n: a line beginning with . or ' is a request to roff") if $line =~ /^\s*[.']/;
  }
  # references to sections, of this page and of the others
  (my $prose = parse($file)->{prose}) =~ s/\s+/ /g;
  while ($prose =~ /\*\*([\w.-]+)\*\*\((\d)\)(?:, ([A-Z][A-Z-]+(?: [A-Z][A-Z-]*)*)\b(?![a-z]))?/g) {
    my ($other, $title) = ("$1($2)", $3);
    next unless $other =~ /^(quenlith|quenlith-check|ostrel\.ini)\(/;
    if (!$man_pages{$other}) { problem("$file: $other is not a page of docs/man"); next; }
    problem("$file: $other has no section \"$title\"") if defined $title && !has_heading($man_pages{$other}, $title);
  }
  while ($prose =~ /\bsee ([A-Z][A-Z-]+(?: [A-Z][A-Z-]*)*)\b(?![a-z])/g) {
    problem("$file: \"see $1\" names no section of this page") unless has_heading($file, $1);
  }
}

# Sections that the package's texts name: a manual page's ("man quenlith, INSTANCES") or the
# README's (README.md.gz, "Title").
for my $text ('packaging/first-steps.txt', glob('packaging/deb/* packaging/windows/*')) {
  my $content = read_file($text) // '';
  while ($content =~ /README\.md(?:\.gz)?, "([^"]+)"/g) {
    problem("$text names the README section \"$1\", which does not exist") unless parse('README.md')->{headings}{$1};
  }
  while ($content =~ /\bman ([\w.-]+), ([A-Z][A-Z -]*[A-Z])\b/g) {
    my ($name, $title) = ($1, $2);
    my ($page) = grep { /^\Q$name\E\(/ } keys %man_pages;
    if (!$page) { problem("$text names the manual page $name, which docs/man does not hold"); next; }
    problem("$text names the section $title of $page, which does not exist") unless has_heading($man_pages{$page}, $title);
  }
  while ($content =~ /\bman ([\w.-]+)\b/g) {
    my $name = $1;
    problem("$text names the manual page $name, which docs/man does not hold")
      unless grep { /^\Q$name\E\(/ } keys %man_pages;
  }
}

# Every Russian message quoted is one the gateway prints: its Windows-1251 bytes in
# service/messages.h. A quote may end in <name>, <reason> or "..." where the message goes on.
use Encode qw(decode);
my @messages;
{
  my $header = read_file('service/messages.h') // '';
  while ($header =~ /^inline constexpr char \w+\[\] =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/mg) {
    my $literal = $1;
    my $bytes = '';
    while ($literal =~ /"((?:[^"\\]|\\.)*)"/g) {
      (my $part = $1) =~ s/\\x([0-9A-Fa-f]{2})/chr(hex $1)/ge;
      $part =~ s/\\(.)/$1/g;
      $bytes .= $part;
    }
    my $message = decode('cp1251', $bytes);
    $message =~ s/\s+$//;
    push @messages, $message if $message =~ /\p{Cyrillic}/;
  }
  problem("service/messages.h gives no Russian messages") unless @messages;
}
for my $file (@docs) {
  my $doc = parse($file) or next;
  my $all = decode('UTF-8', read_file($file) // '');
  while ($all =~ /`([^`\n]*\p{Cyrillic}[^`\n]*)`/g) {
    my $quote = $1;
    (my $head = $quote) =~ s/\s*(?:<|\.\.\.).*$//;
    next if grep { index($quote, $_) == 0 || ($head ne '' && index($_, $head) == 0) } @messages;
    problem("$file: `" . Encode::encode('UTF-8', $quote) . "` is not a message the gateway prints (service/messages.h)");
  }
}

# The built manual pages, when there are any: nothing for man --warnings to say.
my @built = grep { -f $_ } map { m{^docs/man/(.+)\.md$} ? "$build/man/$1" : () } glob('docs/man/*.md');
if (@built && system('command -v man >/dev/null 2>&1') == 0) {
  for my $page (@built) {
    my $warnings = `LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null`;
    problem("$page: man --warnings says:\n$warnings") if $warnings =~ /\S/;
  }
} elsif (!@built) {
  print "note: the manual pages are not built in $build (target man-pages); their roff is not checked\n";
}

print $problems ? "$problems problems\n" : "README, docs and manual pages: every command, switch, message and link checked\n";
exit($problems ? 1 : 0);
