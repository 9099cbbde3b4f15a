import { createRoot } from 'react-dom/client';
import '../../shared/styles.css';
import { ThemeRoot } from '../../shared/theme.jsx';
import { Installer } from './Installer.jsx';

createRoot(document.getElementById('root')).render(
  <ThemeRoot>
    <Installer />
  </ThemeRoot>,
);
